// The receiving machine's side of reverse TCP data connections: a copy to a
// named destination cannot connect to this machine, so this machine
// connects its data workers back to a listener of the sender.
//
// TcpProbe, for an approved copy whose control channel is open: the port
// must lie in the probe's range, the copy's grant must admit the TCP
// listener (range and congestion control as signed), and the advertised
// addresses (with the server this return connection reaches) are probed;
// the reachable ones worth using are kept in the copy's entry and every
// probed candidate is answered in TcpProbed.
//
// TcpOpen, with the worker's fresh 32-byte key: one TCP connection to the
// kept addresses (in turn from a shared counter), the key proof written on
// it first, Ready on the return channel, and then one worker session of
// the copy's grant over records sealed under the key, for as long as the
// connection lives. The return channel stays open beside it: when the
// sender closes it, or the copy's control channel ends (which shuts every
// channel of the copy down), the data connection is shut down too. A
// congestion control this machine cannot apply is answered in-band with
// TcpCongestionRejected.
#pragma once

#include "base/error.h"
#include "destination/messages.h"
#include "destination/return_dispatch.h"

namespace vez::destination {

// Answers TcpProbed itself; an error is the refusal.
Status serve_reverse_tcp_probe(ReturnConnectionContext& context, const ProbeRequest& probe,
                               int connection);

// Answers TcpCongestionRejected or Ready itself; then the worker session's
// result, or the refusal.
Status serve_reverse_tcp_open(ReturnConnectionContext& context, const OpenRequest& open,
                              int connection);

}  // namespace vez::destination
