#pragma once
// Stand-ins for publicOrigin and clientAddress until their real ones land: delete this file then.

#include <string>

#include "http_types.h"

namespace quorvo {

// The origin complete short links are built from: "http://" and the request's Host.
inline std::string publicOrigin(const Request& req) {
    return "http://" + std::string(req.header("Host"));
}

// The client's address for per-client limits: the TCP peer.
inline std::string clientAddress(const Request& req) { return req.peerAddress; }

}  // namespace quorvo
