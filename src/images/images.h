// Image presets: aliases such as "wendrix/node" that stand for a Dockerfile the server builds
// itself (seven are built in), the overrides an administrator configures, their checks, and
// Ensure, which builds a preset's image once with the docker client under a per-tag lock.
// Uses base and embedded.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::images {

struct Preset {
  std::string Name;                // The alias a job writes as its image.
  std::string From;                // Base image of the first FROM line; a direct preset's image.
  std::string Runtime;             // Display text of the "# runtime:" comment, else the base image.
  std::vector<std::string> Tools;  // Packages the Dockerfile installs.
  std::string Dockerfile;          // Content; empty for a direct preset.
  std::string Direct;              // An image run unchanged; empty for a built preset.

  struct Image {
    std::string ref;     // The image to run.
    bool built = false;  // True when this call built it.
  };
  // The runnable image: Direct as it is, or the alias tagged with the first 12 hexadecimal
  // digits of the Dockerfile's SHA-256, built with "docker build" when missing.
  Result<Image> Ensure(const base::Context& ctx, const std::string& docker) const;
};

// A configured replacement for one alias: a ready image, or a Dockerfile path and/or a new
// base image.
struct Override {
  std::string Image;
  std::string Dockerfile;
  std::string From;
};

// The built-in presets in their fixed order (base, node, python, go, rust, java, dotnet).
std::vector<Preset> Builtin();

// The built-in presets followed by the other overridden aliases sorted by name, each with its
// override applied (Dockerfiles are read now); the first failure is returned.
Result<std::vector<Preset>> Effective(const std::map<std::string, Override>& overrides);

// Checks one override; builtin tells whether the alias is a built-in preset.
Status ValidateOverride(const std::string& alias, const std::string& image,
                        const std::string& dockerfile, const std::string& from, bool builtin);

// Internal steps, exposed for their tests.
bool validAlias(std::string_view alias);
bool validRef(std::string_view ref);
Result<Preset> apply(const std::string& image, const std::string& dockerfile,
                     const std::string& from, const Preset& base);
struct DockerfileInfo {
  std::string From, Runtime;
  std::vector<std::string> Tools;
};
Result<DockerfileInfo> ParseDockerfile(std::string_view content);
std::vector<std::string> packages(std::string_view line);
std::vector<std::string> packageTokens(std::string_view text);
std::string rewriteFrom(std::string_view content, std::string_view from);
// Waits for and takes the tag's lock; calling the returned action releases it.
std::function<void()> lockRef(const std::string& tag);
bool imageExists(const base::Context& ctx, const std::string& docker, const std::string& tag);
// The tag Ensure builds: the alias, ":" and 12 hexadecimal digits of the content's SHA-256.
std::string tagFor(const Preset& p);

}  // namespace wendrix::images
