// Seals and opens receipt pieces with hpke-js, an HPKE implementation
// independent of vez, for the receipt tests to hold vez's HPKE against.
//
//   node receipt_hpke.mjs seal PUBLIC_KEY INFO   stdin: "AAD PLAINTEXT" lines
//     prints the encapsulated key, then one ciphertext per input line
//   node receipt_hpke.mjs open PRIVATE_KEY INFO ENC   stdin: "AAD CIPHERTEXT"
//     prints one plaintext per input line
// Every value is hexadecimal. HPKE_JS_DIR names the folder hpke-js was
// installed in (its node_modules beside its package.json).
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";

const require = createRequire(`${process.env.HPKE_JS_DIR}/package.json`);
const { CipherSuite, KemId, KdfId, AeadId } = require("hpke-js");

const suite = new CipherSuite({
  kem: KemId.DhkemX25519HkdfSha256,
  kdf: KdfId.HkdfSha256,
  aead: AeadId.Chacha20Poly1305,
});
const bytes = (hex) => Uint8Array.from(Buffer.from(hex, "hex"));
const hex = (buffer) => Buffer.from(new Uint8Array(buffer)).toString("hex");
const lines = readFileSync(0, "utf8").split("\n").filter((l) => l.length > 0);
const [command, key, info, enc] = process.argv.slice(2);

if (command === "seal") {
  const recipientPublicKey = await suite.importKey("raw", bytes(key).buffer, true);
  const sender = await suite.createSenderContext({ recipientPublicKey, info: bytes(info) });
  const out = [hex(sender.enc)];
  for (const line of lines) {
    const [aad, plaintext] = line.split(" ");
    out.push(hex(await sender.seal(bytes(plaintext ?? ""), bytes(aad))));
  }
  console.log(out.join("\n"));
} else if (command === "open") {
  const recipientKey = await suite.importKey("raw", bytes(key).buffer, false);
  const recipient = await suite.createRecipientContext({
    recipientKey,
    enc: bytes(enc).buffer,
    info: bytes(info),
  });
  const out = [];
  for (const line of lines) {
    const [aad, ciphertext] = line.split(" ");
    out.push(hex(await recipient.open(bytes(ciphertext), bytes(aad))));
  }
  console.log(out.join("\n"));
} else {
  console.error("usage: receipt_hpke.mjs seal|open ...");
  process.exit(2);
}
