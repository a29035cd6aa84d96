// Self-update is a chain of checks, each of which must hold before the next
// step runs: a receipt that names this very executable, a signed manifest
// that passes every content check and offers a newer version, an archive
// and a decoded executable whose sizes and digests match that manifest, and
// a new executable that names the expected version and build identity when
// run. Only then is it renamed over the running one. Everything is staged
// in private files beside the executable, so that the rename stays within
// one directory and every failure leaves the installed program and its
// receipt as they were.
#include "update/self_update.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/json_reader.h"
#include "base/text.h"
#include "base/version.h"
#include "output/output.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "update/canonical_json.h"
#include "update/gzip_reader.h"
#include "update/install_receipt.h"
#include "update/platform_map.h"
#include "update/release_manifest.h"
#include "update/release_settings.h"
#include "update/staging.h"

namespace vez {
namespace {

constexpr int64_t kUpdateCheckInterval = 86400;
// How long a probe run of a downloaded executable may take before it is
// killed.
constexpr auto kProbeLimit = std::chrono::seconds(30);

struct ProbeResult {
  int status = 0;
  std::string out;
};

// Runs `program` with one argument, standard input from /dev/null, and
// collects its standard output; standard error is read and dropped.
Result<ProbeResult> run_probe(const std::string& program, std::string_view argument) {
  platform::SpawnOptions options;
  options.argv = {program, std::string(argument)};
  options.env = platform::current_environment();
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kPipe;
  VEZ_TRY(platform::ChildProcess child, platform::spawn_process(options));
  ProbeResult result;
  const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
  pollfd fds[2] = {{child.stdout_pipe.get(), POLLIN, 0}, {child.stderr_pipe.get(), POLLIN, 0}};
  int open = 2;
  char buffer[8192];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child.kill();
      (void)child.wait();
      return fail("timed out after " + std::to_string(kProbeLimit.count()) + " s");
    }
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      const int code = errno;
      child.kill();
      (void)child.wait();
      return fail_os(code, "wait for the probe's output");
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        p.fd = -1;
        --open;
        continue;
      }
      if (&p == &fds[0] && result.out.size() < (1u << 20))
        result.out.append(buffer, static_cast<size_t>(n));
    }
  }
  // Both streams are closed; the child is ending. It still gets the limit.
  for (;;) {
    VEZ_TRY(std::optional<int> status, child.try_wait());
    if (status) {
      result.status = *status;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child.kill();
      (void)child.wait();
      return fail("timed out after " + std::to_string(kProbeLimit.count()) + " s");
    }
    ::usleep(10000);
  }
}

bool exited_zero(int wait_status) {
  auto code = platform::exit_code_of(wait_status);
  return code && *code == 0;
}

// Decodes the staged archive into the staged executable, at most `limit`
// decoded bytes, then flushes and syncs it.
Status decompress_release(const ReleaseTempFile& archive, const ReleaseTempFile& binary,
                          uint64_t limit) {
  platform::UniqueFd in(::open(archive.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail_last_os("open downloaded release archive");
  VEZ_TRY(platform::UniqueFd out, binary.reopen_for_writing());
  BufferedFileWriter writer(out.get());
  if (auto decoded =
          gunzip_into(in.get(), limit, [&](std::string_view bytes) { return writer.write(bytes); });
      !decoded) {
    return fail(std::move(decoded.error()).context("decompress the vez release executable"));
  }
  VEZ_TRY_CTX(writer.flush(), "flush the vez release executable");
  if (platform::retry_eintr([&] { return ::fdatasync(out.get()); }) != 0) {
    return fail_last_os("sync the vez release executable");
  }
  return {};
}

Result<LoadedReceipt> receipt_or_refusal() {
  auto loaded = load_install_receipt_for_executable();
  if (!loaded) {
    return fail(
        std::move(loaded.error())
            .context("self-update is only available for installs made by the standalone "
                     "installer; Homebrew installs should use `brew upgrade vez`, and "
                     "source builds should be rebuilt or replaced with a standalone install"));
  }
  return loaded;
}

Error unsupported_platform() {
  return Error("standalone releases do not support " + std::string(build_os_label()) + " " +
               std::string(build_machine_name()));
}

// The artifact of this build's target in `manifest`, once the receipt is
// known to be for that target.
Result<ReleaseArtifact> artifact_for_this_host(const ReleaseManifest& manifest,
                                               const InstallReceipt& receipt) {
  auto target = build_release_target();
  if (!target) return fail(unsupported_platform());
  if (receipt.target != target->target) {
    return fail("standalone install receipt is for " + receipt.target + ", but this host is " +
                target->target);
  }
  auto artifact = manifest.artifacts.find(target->target);
  if (artifact == manifest.artifacts.end()) {
    return fail("release has no artifact for " + target->target);
  }
  if (artifact->second.binary.name != target->asset) {
    return fail("release artifact name does not match target " + target->target);
  }
  return artifact->second;
}

// Downloads, checks and decodes the new executable into a runnable staged
// file in `dir`; the staged archive is gone when this returns.
Result<ReleaseTempFile> stage_new_executable(const std::string& dir,
                                             const ReleaseManifest& manifest,
                                             const ReleaseArtifact& artifact) {
  VEZ_TRY(ReleaseTempFile archive, create_release_temp_file(dir, ".gz"));
  VEZ_TRY(ReleaseTempFile binary, create_release_temp_file(dir, ".bin"));
  VEZ_TRY(download_release_file(
      release_settings().server_url + "/" + manifest.tag + "/" + artifact.archive.name, archive,
      DownloadPurpose::kInteractive, artifact.archive.size));
  VEZ_TRY(verify_release_file(archive.path(), artifact.archive, "downloaded release archive"));
  VEZ_TRY(decompress_release(archive, binary, artifact.binary.size + 1));
  VEZ_TRY(verify_release_file(binary.path(), artifact.binary, "downloaded release executable"));
  archive.remove();
  VEZ_TRY(binary.make_runnable());
  return binary;
}

// The new executable must name the manifest's version and tag when run.
Status probe_new_executable(const std::string& path, const ReleaseManifest& manifest) {
  auto version = run_probe(path, "--version");
  if (!version) return fail(std::move(version.error()).context("run the downloaded vez update"));
  if (!exited_zero(version->status) ||
      trim_ascii_space(utf8_lossy(version->out)) != "vez " + manifest.version) {
    return fail("downloaded executable reports an unexpected version");
  }
  auto identity = run_probe(path, "--build-identity");
  if (!identity) {
    return fail(std::move(identity.error()).context("read the downloaded vez build identity"));
  }
  if (!exited_zero(identity->status) || trim_ascii_space(utf8_lossy(identity->out)) != manifest.tag) {
    return fail("downloaded executable reports an unexpected build identity");
  }
  return {};
}

Status self_update_steps() {
  VEZ_TRY(LoadedReceipt loaded, receipt_or_refusal());
  VEZ_TRY(VerifiedReleaseManifest latest,
          fetch_release_manifest(release_settings().server_url + "/latest",
                                 DownloadPurpose::kInteractive));
  VEZ_TRY(SemanticVersion current, current_build_version());
  const auto order = compare_versions(latest.version, current);
  if (order == 0) {
    return write_stdout_line("vez " + latest.version.text() + " is already the newest release");
  }
  if (order < 0) {
    return fail("refusing to downgrade from " + current.text() + " to " + latest.version.text());
  }
  const ReleaseManifest& manifest = latest.manifest;
  VEZ_TRY(ReleaseArtifact artifact, artifact_for_this_host(manifest, loaded.receipt));
  VEZ_TRY(std::string executable, current_executable_path());
  const std::string dir = parent_directory(executable);
  if (dir.empty()) return fail("the vez executable has no parent directory");
  VEZ_TRY(ReleaseTempFile binary, stage_new_executable(dir, manifest, artifact));
  VEZ_TRY(probe_new_executable(binary.path(), manifest));

  // The swap: one rename within the directory, then the receipt.
  VEZ_TRY(binary.ensure_unreplaced());
  if (::rename(binary.path().c_str(), executable.c_str()) != 0) {
    return fail_last_os("replace " + executable + " (is its directory writable?)");
  }
  VEZ_TRY(sync_directory(dir));
  InstallReceipt receipt = loaded.receipt;
  receipt.version = manifest.version;
  VEZ_TRY(write_install_receipt(loaded.path, receipt));
  return write_stdout_line("updated vez to " + manifest.version);
}

// Whether the path's last five components are Cellar/vez/ANY/bin/vez.
bool is_homebrew_cellar_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (parts.size() < 5) return false;
  const size_t n = parts.size();
  return parts[n - 5] == "Cellar" && parts[n - 4] == "vez" && parts[n - 2] == "bin" &&
         parts[n - 1] == "vez";
}

bool update_check_switched_off() {
  if (platform::environment_value("VEZ_NO_UPDATE_CHECK")) return true;
  auto dnt = platform::environment_value("DO_NOT_TRACK");
  return dnt && !dnt->empty() && *dnt != "0";
}

// Whether the stamp says a check ran less than a day ago.
bool checked_recently(const std::string& stamp) {
  struct stat st {};
  if (::stat(stamp.c_str(), &st) != 0) return false;
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const int64_t age = static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(st.st_mtim.tv_sec) -
                      (now.tv_nsec < st.st_mtim.tv_nsec ? 1 : 0);
  return age >= 0 && age < kUpdateCheckInterval;
}

// Renews the stamp (and its private directory) before the check.
Status renew_stamp(const std::string& dir, const std::string& stamp) {
  VEZ_TRY(create_directory_tree(dir));
  if (platform::retry_eintr([&] { return ::chmod(dir.c_str(), 0700); }) != 0) {
    return fail_last_os("set permissions on " + dir);
  }
  platform::UniqueFd fd(::open(stamp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail_last_os("open " + stamp);
  // Truncating an empty file need not touch its time: set it explicitly.
  if (::futimens(fd.get(), nullptr) != 0) return fail_last_os("touch " + stamp);
  if (::fchmod(fd.get(), 0600) != 0) return fail_last_os("set permissions on " + stamp);
  return {};
}

}  // namespace

Status run_self_update() { return self_update_steps(); }

void maybe_print_update_notice(bool quiet) {
  if (::isatty(STDERR_FILENO) != 1) return;
  if (update_check_switched_off() || quiet) return;
  auto dir = update_config_dir();
  if (!dir) return;
  const std::string stamp = *dir + "/last-update-check";
  if (checked_recently(stamp)) return;

  std::string advice;
  if (load_install_receipt_for_executable()) {
    advice = "vez --self-update";
  } else {
    auto executable = current_executable_path();
    if (!executable || !is_homebrew_cellar_path(*executable)) return;
    advice = "brew upgrade vez";
  }
  if (!renew_stamp(*dir, stamp)) return;
  auto latest =
      fetch_release_manifest(release_settings().server_url + "/latest", DownloadPurpose::kCheck);
  if (!latest) return;
  auto current = current_build_version();
  if (!current) return;
  if (compare_versions(latest->version, *current) > 0) {
    print_stderr_line("vez: update " + latest->version.text() + " is available; run `" + advice +
                      "`");
  }
}

Status register_standalone_install(std::string_view executable) {
  if (!build_has_release_key()) return fail(no_release_key_error());
  auto target = build_release_target();
  if (!target) return fail(unsupported_platform());
  VEZ_TRY(std::string path, executable_install_receipt_path(executable));
  InstallReceipt receipt;
  receipt.version = std::string(kVezVersion);
  receipt.target = target->target;
  receipt.binary = std::string(executable);
  return write_install_receipt(path, receipt);
}

Status write_release_manifest_signing_payload(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_last_os("read " + path);
  auto bytes = platform::read_to_end(fd.get());
  if (!bytes) return fail(std::move(bytes.error()).context("read " + path));
  auto parsed = json::parse_value(*bytes);
  if (!parsed)
    return fail(std::move(parsed.error()).context("parse release manifest signing input"));
  json::Value object = std::move(*parsed);
  if (object.kind != json::ValueKind::kObject) {
    return fail("release manifest signing input is not a JSON object");
  }
  for (auto it = object.object.begin(); it != object.object.end(); ++it) {
    if (it->name != "signature") continue;
    if (it->value.kind != json::ValueKind::kString) {
      return fail("release manifest signature is not a string");
    }
    object.object.erase(it);
    break;
  }
  auto canonical = canonical_json(object);
  if (!canonical) {
    return fail(
        std::move(canonical.error()).context("canonicalize release manifest signing input"));
  }
  if (auto written = platform::write_all(STDOUT_FILENO, *canonical); !written) {
    return fail(std::move(written.error()).context("write release manifest signing payload"));
  }
  return {};
}

}  // namespace vez
