// The real OpenSSH client for tests: key pairs made with ssh-keygen, and the arguments that run
// ssh with only a given key and none of the machine's configuration, agent or known hosts.
#pragma once

#include <string>
#include <vector>

namespace wendrix::testing {

// A new Ed25519 key pair without passphrase at path (and path + ".pub"); a failure is a test
// failure.
void MakeClientKey(const std::string& path);

// "ssh" and its options up to (not including) the destination: only the key, no prompts, any
// host key accepted and none remembered, errors only, port port.
std::vector<std::string> SshClientArgs(const std::string& key, int port);

}  // namespace wendrix::testing
