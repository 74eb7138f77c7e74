// The certificate shipped with the game: a TLS server presents it, clients pin it for bare IPv4
// "wss://" addresses.
#pragma once

#include <string>

#include "engine/io/environment.h"

namespace talvor {

// $TALVOR_CERT_PATH when set and not empty, else share/talvor/certs/server.crt under the install
// prefix, beside the binary, or in the build tree, the first that exists (the first candidate
// when none does, so that the failure names a path).
std::string packaged_cert_path(const io::EnvLookup& env);

}  // namespace talvor
