// The install receipt: a small JSON file that marks a standalone install.
// It names the executable it belongs to, its release target and the
// installed version, lives beside the executable (".NAME-install.json") or
// else as install.json in the configuration directory of update state, and
// is written by registration and rewritten by each self-update.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez {

struct InstallReceipt {
  uint32_t schema = 1;
  std::string provider = "standalone";
  std::string version;
  std::string target;
  std::string binary;  // absolute path of the installed executable
};

// The receipt path beside `executable`: "installed executable has no
// parent", "installed executable has no filename".
Result<std::string> executable_install_receipt_path(std::string_view executable);

// The receipt to use: `beside` when anything exists there (not following a
// link), else install.json in the configuration directory.
Result<std::string> locate_install_receipt(const std::string& beside);

// Reads receipt bytes: "parse standalone install receipt: {cause}" for
// malformed, unknown, missing or repeated members; "unrecognized
// standalone install receipt" unless schema 1 and provider "standalone".
Result<InstallReceipt> parse_install_receipt(std::string_view bytes);

struct LoadedReceipt {
  std::string path;
  InstallReceipt receipt;
};

// The receipt of the running executable; it must name that executable
// ("standalone install receipt belongs to {}, not {}").
Result<LoadedReceipt> load_install_receipt_for_executable();

// The file form: one member per line, two spaces of indent, a final
// newline. "serialize install receipt" for a path that is not UTF-8.
Result<std::string> format_install_receipt(const InstallReceipt& receipt);

// Creates or replaces the receipt at `path` through a staged file, synced,
// renamed into place, and the directory flushed. On failure an existing
// receipt stays as it was.
Status write_install_receipt(const std::string& path, const InstallReceipt& receipt);

}  // namespace vez
