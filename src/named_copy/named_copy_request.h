// A copy to a named destination (`--to @NAME`), or one a registered
// receiving machine authorizes (`--auth-from @NAME`), as typed fields: what
// the front end (cli/named_copy_request_builder) hands the approval. Every
// copy-family command without an S3 side passes through it; one that
// involves no named destination gets no approval and goes on unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "copy/copy_request.h"
#include "restricted/copy_grant.h"

namespace vez {

// The command that asks.
enum class NamedCopyCommand : unsigned char {
  kCp,
  kRsync,
  kOther,  // a removal or a map: never a copy to a named destination
};

// One selector of the command line, cp's destination entry last.
struct NamedCopyOperand {
  std::string path;  // raw bytes
  // An SSH endpoint, or a named destination (host "@NAME").
  std::optional<CopyEndpoint> endpoint;
  bool destination = false;  // cp's destination entry
};

// --auth-from.
enum class NamedAuthFrom : unsigned char {
  kAuto,   // absent: a registered receiving machine that answers may authorize
  kSsh,    // the copy logs in with this machine's own SSH credentials
  kNamed,  // the receiving machine `auth_from_name` authorizes
};

// The options a named destination or a forwarded authorization owns
// itself, and so refuses when the command line gives them.
struct NamedCopyConflicts {
  bool rsh = false, vez_path = false, no_bootstrap = false, pscope = false, detach = false;
  bool no_tcp = false, tcp_plain = false, peer_auth = false;
  bool coordinate_at = false;     // --coordinate-at other than auto
  bool restricted_grant = false;  // the copy already runs under a grant or route
  bool ownership = false;         // --preserve=ownership (owner or group)
  bool specials = false, inplace = false;
};

struct NamedCopyRequest {
  NamedCopyCommand command = NamedCopyCommand::kCp;
  std::vector<NamedCopyOperand> operands;
  std::vector<std::string> rsync_operands;  // rsync: "@NAME:path" names a destination
  NamedAuthFrom auth_from = NamedAuthFrom::kAuto;
  std::string auth_from_name;  // kNamed: without "@"
  NamedCopyConflicts given;
  std::optional<uint64_t> workers;  // --workers, else the tuning's workers
  // The copy as its grant describes it, the receipt detail it asks for.
  restricted::RestrictedCopySettings grant;
  bool receipt_hashes = false;
  uint8_t verbose = 0;
  // The final command line, which a return handoff hands to another build.
  std::vector<std::string> command_line;
};

// What an approval changes in the copy it approved.
struct NamedCopyApproval {
  std::string destination_path;  // the real path the receiving machine granted
  // The route through which the session layer opens every channel of the
  // copy ("named-v2:..."), or the relayed control connection of a forwarded
  // authorization ("return-control-v1").
  std::string route;
  // The receipt check the copy driver runs on the destination's control
  // session at the end.
  std::shared_ptr<DestinationReceiptCheck> receipt_check;
  // A forwarded authorization: the name of the machine that authorized it.
  std::optional<std::string> forwarded_by;
};

}  // namespace vez
