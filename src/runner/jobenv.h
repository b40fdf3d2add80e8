// The git settings a job receives through numbered environment variables: its workspace marked
// safe, and its job token as the authorization header for its own repository's URL. Uses base.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace wendrix::runner {

using EnvMap = std::map<std::string, std::string>;

// Adds safe.directory "*" at GIT_CONFIG_COUNT unless an entry below the count already marks
// "*" or "/workspace" safe.
void markWorkspaceSafe(EnvMap& env);

// Adds the "Authorization: Bearer" header for the project URL and its ".git" form. Only for an
// https URL or one whose host is a loopback address: anywhere else the token would cross the
// network in the clear.
void JobGitAuth(EnvMap& env, std::string_view project_url, std::string_view token);

// Whether the URL is https, or http to a loopback host.
bool tokenSafeURL(std::string_view url);

}  // namespace wendrix::runner
