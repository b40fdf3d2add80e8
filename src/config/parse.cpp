// Reading the YAML text into a Config. Absent and null values leave a field empty; a key given
// twice in one mapping and a value of the wrong kind are errors with the line they stand on.
// Keys the parser does not know are ignored (stored files may carry keys of older versions)
// and listed with their line, so that serve can warn about a typing error. Every key the
// parser reads stands in one table per section; KnownKeys walks the same tables.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <functional>
#include <initializer_list>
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

std::string sub(std::string_view section, std::string_view key) {
  return section.empty() ? std::string(key) : std::string(section) + "." + std::string(key);
}

// One key of a section: how its value is read (the node and the key's dotted path), and
// whether it is a section of its own, whose keys the listing walks too.
struct Field {
  std::string_view key;
  std::function<Status(const YAML::Node&, const std::string&)> read;
  bool section = false;
};

Field text(std::string_view key, std::string* dst) {
  return {key,
          [dst](const YAML::Node& v, const std::string& path) { return readText(v, path, dst); }};
}
Field integer(std::string_view key, std::int64_t* dst) {
  return {key,
          [dst](const YAML::Node& v, const std::string& path) { return readInt(v, path, dst); }};
}
Field boolean(std::string_view key, bool* dst) {
  return {key,
          [dst](const YAML::Node& v, const std::string& path) { return readBool(v, path, dst); }};
}
Field textList(std::string_view key, std::vector<std::string>* dst) {
  return {key, [dst](const YAML::Node& v, const std::string& path) {
            return readTextList(v, path, dst);
          }};
}
template <class Read>
Field section(std::string_view key, Read read) {
  return {key, std::move(read), true};
}

// One pass over a document: its values go into a Config and its unknown keys into a list.
// A listing pass reads no document and collects every key of the tables instead.
class Reader {
 public:
  Reader(std::vector<UnknownKey>* unknown, std::vector<std::string>* known)
      : unknown_(unknown), known_(known) {}

  Status config(const YAML::Node& root, Config& c) {
    if (!root.IsNull() && !root.IsMap()) {
      return Fail(Error(base::Sprintf("line %d: expected a mapping at the top, found %s",
                                      lineOf(root), kindName(root))));
    }
    return fields(
        root, "",
        {
            text("base_url", &c.BaseURL),
            text("listen", &c.Listen),
            text("state_path", &c.StatePath),
            text("storage_path", &c.StoragePath),
            text("cache_path", &c.CachePath),
            integer("cache_max_mb", &c.CacheMaxMB),
            textList("trusted_proxies", &c.TrustedProxies),
            boolean("behind_proxy", &c.BehindProxy),
            section("auth", [&](const YAML::Node& v,
                                const std::string& path) { return auth(v, path, c.Auth); }),
            section("git", [&](const YAML::Node& v,
                               const std::string& path) { return git(v, path, c.Git); }),
            section("ssh", [&](const YAML::Node& v,
                               const std::string& path) { return ssh(v, path, c.SSH); }),
            section("runner", [&](const YAML::Node& v,
                                  const std::string& path) { return runner(v, path, c.Runner); }),
            section("ci", [&](const YAML::Node& v,
                              const std::string& path) { return ci(v, path, c.CI); }),
            section("webhooks",
                    [&](const YAML::Node& v, const std::string& path) {
                      return webhooks(v, path, c.Webhooks);
                    }),
            section("fair_share",
                    [&](const YAML::Node& v, const std::string& path) {
                      return fairShare(v, path, c.FairShare);
                    }),
        });
  }

 private:
  Status auth(const YAML::Node& n, const std::string& path, AuthConfig& a) {
    return fields(n, path,
                  {
                      text("mode", &a.Mode),
                      text("base_url", &a.BaseURL),
                      text("client_id", &a.ClientID),
                      text("client_secret", &a.ClientSecret),
                      text("client_secret_file", &a.ClientSecretFile),
                      text("redirect_path", &a.RedirectPath),
                      text("user_agent", &a.UserAgent),
                      text("dev_user", &a.DevUser),
                      integer("dev_auth_id", &a.DevAuthID),
                      text("tenant_id", &a.TenantID),
                      text("issuer", &a.Issuer),
                  });
  }

  Status git(const YAML::Node& n, const std::string& path, GitConfig& g) {
    return fields(n, path,
                  {
                      text("binary", &g.Binary),
                      text("default_branch", &g.DefaultBranch),
                      text("hook_binary", &g.HookBinary),
                      text("maintenance_interval", &g.MaintenanceInterval),
                      text("commit_email_domain", &g.CommitEmailDomain),
                      text("noreply_email", &g.NoreplyEmail),
                      integer("max_backends_per_user", &g.MaxBackendsPerUser),
                  });
  }

  Status ssh(const YAML::Node& n, const std::string& path, SSHConfig& s) {
    return fields(n, path,
                  {
                      boolean("enabled", &s.Enabled),
                      text("listen", &s.Listen),
                      text("public_host", &s.PublicHost),
                      integer("public_port", &s.PublicPort),
                      integer("max_connections_per_user", &s.MaxConnectionsPerUser),
                      integer("idle_timeout_seconds", &s.IdleTimeoutSec),
                  });
  }

  Status runner(const YAML::Node& n, const std::string& path, RunnerConfig& r) {
    return fields(n, path, {text("name", &r.Name)});
  }

  Status ci(const YAML::Node& n, const std::string& path, CIConfig& c) {
    return fields(n, path,
                  {
                      boolean("enabled", &c.Enabled),
                      text("docker_binary", &c.Docker),
                      integer("concurrency", &c.Concurrency),
                      text("network", &c.Network),
                      integer("timeout_seconds", &c.TimeoutSec),
                      integer("update_max_wait_minutes", &c.UpdateMaxWaitMin),
                      section("presets",
                              [&](const YAML::Node& v, const std::string& sub_path) {
                                return presets(v, sub_path, c.Presets);
                              }),
                  });
  }

  // Every key of the mapping is an alias of one's own; the listing names it "*".
  Status presets(const YAML::Node& n, const std::string& path,
                 std::map<std::string, PresetConfig>& out) {
    auto one = [&](const std::string& alias, const YAML::Node& v) -> Status {
      PresetConfig p;
      TRY(fields(v, sub(path, alias),
                 {
                     text("image", &p.Image),
                     text("dockerfile", &p.Dockerfile),
                     text("from", &p.From),
                 }));
      out[alias] = p;
      return {};
    };
    if (known_) {
      known_->push_back(sub(path, "*"));
      return one("*", YAML::Node());
    }
    return eachEntry(n, path,
                     [&](const YAML::Node& k, const YAML::Node& v) { return one(k.Scalar(), v); });
  }

  Status webhooks(const YAML::Node& n, const std::string& path, WebhookConfig& w) {
    return fields(n, path,
                  {
                      text("telegram_api", &w.TelegramAPI),
                      text("ntfy_url", &w.NtfyURL),
                  });
  }

  Status fairShare(const YAML::Node& n, const std::string& path, FairShareConfig& f) {
    return fields(n, path,
                  {
                      integer("ipv4_prefix", &f.IPv4Prefix),
                      integer("ipv6_prefix", &f.IPv6Prefix),
                  });
  }

  // Reads the mapping's entries through the section's table; a key the table lacks is listed
  // as unknown. A listing pass lists the table (and the tables of its sections) instead.
  Status fields(const YAML::Node& n, std::string_view path, std::initializer_list<Field> table) {
    if (known_) {
      for (const Field& f : table) {
        known_->push_back(sub(path, f.key));
        if (f.section) TRY(f.read(YAML::Node(), sub(path, f.key)));
      }
      return {};
    }
    return eachEntry(n, path, [&](const YAML::Node& k, const YAML::Node& v) -> Status {
      for (const Field& f : table)
        if (f.key == k.Scalar()) return f.read(v, sub(path, f.key));
      unknown_->push_back({sub(path, k.Scalar()), lineOf(k)});
      return {};
    });
  }

  // Calls visit(key, value) for every entry of a mapping, refusing a key given twice; the
  // first error ends the walk. A null node is an empty mapping. A key that is not text
  // (a list or mapping as key) is one no table knows.
  template <class Visit>
  Status eachEntry(const YAML::Node& n, std::string_view path, Visit visit) {
    if (n.IsNull()) return {};
    if (!n.IsMap())
      return fail(n, path, base::Sprintf("expected a mapping, found %s", kindName(n)));
    std::map<std::string, int> seen;
    for (const auto& entry : n) {
      // Copies: the iterator's entry is a temporary proxy.
      YAML::Node k = entry.first;
      YAML::Node v = entry.second;
      if (!k.IsScalar()) {
        unknown_->push_back({sub(path, YAML::Dump(k)), lineOf(k)});
        continue;
      }
      auto [at, fresh] = seen.emplace(k.Scalar(), lineOf(k));
      if (!fresh) {
        return Fail(Error(base::Sprintf("line %d: mapping key %q already defined at line %d",
                                        lineOf(k), k.Scalar(), at->second)));
      }
      TRY(visit(k, v));
    }
    return {};
  }

  std::vector<UnknownKey>* unknown_;
  std::vector<std::string>* known_;  // Set only for a listing pass.
};

}  // namespace

Result<Config> Parse(std::string_view yaml) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    Config c;
    Reader reader(&c.Unknown, nullptr);
    if (auto st = reader.config(root, c); !st) return Fail(Wrap("config", st.error()));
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

std::vector<std::string> KnownKeys() {
  std::vector<std::string> keys;
  Config scratch;
  Reader reader(nullptr, &keys);
  (void)reader.config(YAML::Node(), scratch);
  return keys;
}

}  // namespace wendrix::config
