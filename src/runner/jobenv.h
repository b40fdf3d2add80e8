// The git settings a job receives through numbered environment variables: its workspace marked
// safe, and its job token as the authorization header for its own repository's URL; and the
// base URL by which a job container reaches this server. Uses base.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace wendrix::runner {

using EnvMap = std::map<std::string, std::string>;

// Adds safe.directory "*" at GIT_CONFIG_COUNT unless an entry below the count already marks
// "*" or "/workspace" safe.
void markWorkspaceSafe(EnvMap& env);

// How the job reaches the project URL: judged by the URL, or over this machine's own docker
// bridge (the address is the bridge's, and the traffic never leaves the machine).
enum class Reach { kJudgeURL, kThisMachine };

// Adds the "Authorization: Bearer" header for the project URL and its ".git" form. Judged by
// the URL, only for an https URL or one whose host is a loopback address: anywhere else the
// token would cross the network in the clear.
void JobGitAuth(EnvMap& env, std::string_view project_url, std::string_view token,
                Reach reach = Reach::kJudgeURL);

// Whether the URL is https, or http to a loopback host.
bool tokenSafeURL(std::string_view url);

// Whether the URL's host is "localhost" or a loopback address.
bool loopbackURL(std::string_view url);

// The base URL as a job container on the docker bridge reaches this server: plain HTTP to the
// address and port of the server's listener there, with the base URL's path kept.
std::string BridgedBaseURL(std::string_view base_url, std::string_view address, int port);

}  // namespace wendrix::runner
