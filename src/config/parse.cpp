// Reading the YAML text into a Config. Absent and null values leave a field empty; unknown
// keys are ignored; a key given twice in one mapping and a value of the wrong kind are errors
// with the line they stand on.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <set>

#include "base/format.h"
#include "config/config.h"

namespace wendrix::config {

namespace {

constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";

int lineOf(const YAML::Node& n) { return n.Mark().is_null() ? 0 : n.Mark().line + 1; }

tl::unexpected<Error> fail(const YAML::Node& n, std::string_view key, std::string_view what) {
  return Fail(Error(base::Sprintf("line %d: %s: %s", lineOf(n), key, what)));
}

std::string_view kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "a value";
  }
}

// A plain scalar, or one explicitly tagged with the given core tag, can be read as that type;
// a quoted scalar is text.
bool plainOr(const YAML::Node& n, std::string_view tag) { return n.Tag() == "?" || n.Tag() == tag; }

Status readText(const YAML::Node& n, std::string_view key, std::string* dst) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return fail(n, key, base::Sprintf("expected text, found %s", kindName(n)));
  *dst = n.Scalar();
  return {};
}

Status readInt(const YAML::Node& n, std::string_view key, std::int64_t* dst) {
  if (n.IsNull()) return {};
  if (!n.IsScalar() || !plainOr(n, kTagInt))
    return fail(n, key,
                base::Sprintf("expected an integer, found %s",
                              n.IsScalar() ? base::Quote(n.Scalar()) : std::string(kindName(n))));
  std::string_view s = n.Scalar();
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int radix = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) radix = 16;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') radix = 8;
  if (radix != 10) s.remove_prefix(2);
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, radix);
  std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v > limit)
    return fail(n, key, base::Sprintf("expected an integer, found %q", n.Scalar()));
  *dst = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return {};
}

Status readBool(const YAML::Node& n, std::string_view key, bool* dst) {
  if (n.IsNull()) return {};
  static const std::set<std::string> kTrue = {"true", "True", "TRUE", "yes", "Yes",
                                              "YES",  "on",   "On",   "ON"};
  static const std::set<std::string> kFalse = {"false", "False", "FALSE", "no", "No",
                                               "NO",    "off",   "Off",   "OFF"};
  if (n.IsScalar() && plainOr(n, kTagBool)) {
    if (kTrue.count(n.Scalar())) {
      *dst = true;
      return {};
    }
    if (kFalse.count(n.Scalar())) {
      *dst = false;
      return {};
    }
  }
  return fail(n, key,
              base::Sprintf("expected true or false, found %s",
                            n.IsScalar() ? base::Quote(n.Scalar()) : std::string(kindName(n))));
}

Status readTextList(const YAML::Node& n, std::string_view key, std::vector<std::string>* dst) {
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return fail(n, key, base::Sprintf("expected a list, found %s", kindName(n)));
  dst->clear();
  for (std::size_t i = 0; i < n.size(); ++i) {
    std::string item;
    TRY(readText(n[i], key, &item));
    dst->push_back(std::move(item));
  }
  return {};
}

// Calls visit(key, value) for every entry of a mapping, refusing a key given twice; the first
// error ends the walk. A null node is an empty mapping.
template <class Visit>
Status eachEntry(const YAML::Node& n, std::string_view key, Visit visit) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) return fail(n, key, base::Sprintf("expected a mapping, found %s", kindName(n)));
  std::map<std::string, int> seen;
  for (const auto& entry : n) {
    // Copies: the iterator's entry is a temporary proxy.
    YAML::Node k = entry.first;
    YAML::Node v = entry.second;
    if (!k.IsScalar()) continue;  // Not a key this record knows.
    auto [at, fresh] = seen.emplace(k.Scalar(), lineOf(k));
    if (!fresh) {
      return Fail(Error(base::Sprintf("line %d: mapping key %q already defined at line %d",
                                      lineOf(k), k.Scalar(), at->second)));
    }
    TRY(visit(k.Scalar(), v));
  }
  return {};
}

std::string sub(std::string_view section, const std::string& key) {
  return std::string(section) + "." + key;
}

Status readAuth(const YAML::Node& n, AuthConfig& a) {
  return eachEntry(n, "auth", [&](const std::string& k, const YAML::Node& v) -> Status {
    std::string path = sub("auth", k);
    if (k == "mode") return readText(v, path, &a.Mode);
    if (k == "base_url") return readText(v, path, &a.BaseURL);
    if (k == "client_id") return readText(v, path, &a.ClientID);
    if (k == "client_secret") return readText(v, path, &a.ClientSecret);
    if (k == "client_secret_file") return readText(v, path, &a.ClientSecretFile);
    if (k == "redirect_path") return readText(v, path, &a.RedirectPath);
    if (k == "user_agent") return readText(v, path, &a.UserAgent);
    if (k == "dev_user") return readText(v, path, &a.DevUser);
    if (k == "dev_auth_id") return readInt(v, path, &a.DevAuthID);
    if (k == "tenant_id") return readText(v, path, &a.TenantID);
    if (k == "issuer") return readText(v, path, &a.Issuer);
    return {};
  });
}

Status readGit(const YAML::Node& n, GitConfig& g) {
  return eachEntry(n, "git", [&](const std::string& k, const YAML::Node& v) -> Status {
    std::string path = sub("git", k);
    if (k == "binary") return readText(v, path, &g.Binary);
    if (k == "default_branch") return readText(v, path, &g.DefaultBranch);
    if (k == "hook_binary") return readText(v, path, &g.HookBinary);
    if (k == "maintenance_interval") return readText(v, path, &g.MaintenanceInterval);
    if (k == "commit_email_domain") return readText(v, path, &g.CommitEmailDomain);
    if (k == "noreply_email") return readText(v, path, &g.NoreplyEmail);
    return {};
  });
}

Status readSSH(const YAML::Node& n, SSHConfig& s) {
  return eachEntry(n, "ssh", [&](const std::string& k, const YAML::Node& v) -> Status {
    std::string path = sub("ssh", k);
    if (k == "enabled") return readBool(v, path, &s.Enabled);
    if (k == "listen") return readText(v, path, &s.Listen);
    if (k == "public_host") return readText(v, path, &s.PublicHost);
    if (k == "public_port") return readInt(v, path, &s.PublicPort);
    return {};
  });
}

Status readRunner(const YAML::Node& n, RunnerConfig& r) {
  return eachEntry(n, "runner", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "name") return readText(v, "runner.name", &r.Name);
    return {};
  });
}

Status readPresets(const YAML::Node& n, std::map<std::string, PresetConfig>& presets) {
  return eachEntry(n, "ci.presets", [&](const std::string& alias, const YAML::Node& v) -> Status {
    PresetConfig p;
    std::string base = sub("ci.presets", alias);
    TRY(eachEntry(v, base, [&](const std::string& k, const YAML::Node& f) -> Status {
      if (k == "image") return readText(f, sub(base, k), &p.Image);
      if (k == "dockerfile") return readText(f, sub(base, k), &p.Dockerfile);
      if (k == "from") return readText(f, sub(base, k), &p.From);
      return {};
    }));
    presets[alias] = p;
    return {};
  });
}

Status readCI(const YAML::Node& n, CIConfig& c) {
  return eachEntry(n, "ci", [&](const std::string& k, const YAML::Node& v) -> Status {
    std::string path = sub("ci", k);
    if (k == "enabled") return readBool(v, path, &c.Enabled);
    if (k == "docker_binary") return readText(v, path, &c.Docker);
    if (k == "concurrency") return readInt(v, path, &c.Concurrency);
    if (k == "network") return readText(v, path, &c.Network);
    if (k == "timeout_seconds") return readInt(v, path, &c.TimeoutSec);
    if (k == "update_max_wait_minutes") return readInt(v, path, &c.UpdateMaxWaitMin);
    if (k == "presets") return readPresets(v, c.Presets);
    return {};
  });
}

Status readWebhooks(const YAML::Node& n, WebhookConfig& w) {
  return eachEntry(n, "webhooks", [&](const std::string& k, const YAML::Node& v) -> Status {
    std::string path = sub("webhooks", k);
    if (k == "telegram_api") return readText(v, path, &w.TelegramAPI);
    if (k == "ntfy_url") return readText(v, path, &w.NtfyURL);
    return {};
  });
}

Status readConfig(const YAML::Node& root, Config& c) {
  if (!root.IsNull() && !root.IsMap()) {
    return Fail(Error(base::Sprintf("line %d: expected a mapping at the top, found %s",
                                    lineOf(root), kindName(root))));
  }
  return eachEntry(root, "", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "base_url") return readText(v, k, &c.BaseURL);
    if (k == "listen") return readText(v, k, &c.Listen);
    if (k == "state_path") return readText(v, k, &c.StatePath);
    if (k == "storage_path") return readText(v, k, &c.StoragePath);
    if (k == "cache_path") return readText(v, k, &c.CachePath);
    if (k == "cache_max_mb") return readInt(v, k, &c.CacheMaxMB);
    if (k == "trusted_proxies") return readTextList(v, k, &c.TrustedProxies);
    if (k == "behind_proxy") return readBool(v, k, &c.BehindProxy);
    if (k == "auth") return readAuth(v, c.Auth);
    if (k == "git") return readGit(v, c.Git);
    if (k == "ssh") return readSSH(v, c.SSH);
    if (k == "runner") return readRunner(v, c.Runner);
    if (k == "ci") return readCI(v, c.CI);
    if (k == "webhooks") return readWebhooks(v, c.Webhooks);
    return {};
  });
}

}  // namespace

Result<Config> Parse(std::string_view yaml) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    Config c;
    if (auto st = readConfig(root, c); !st) return Fail(Wrap("config", st.error()));
    return c;
  } catch (const YAML::Exception& e) {
    std::string text = e.msg;
    if (!e.mark.is_null())
      text = base::Sprintf("line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg);
    return Fail(Wrap("config", Error(text)));
  } catch (const std::exception& e) {
    return Fail(Wrap("config", Error(e.what())));
  }
}

}  // namespace wendrix::config
