// This machine's address on docker's default bridge: where a job container reaches the server
// when the base URL names a loopback host.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <map>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "runner/docker.h"
#include "runner/workspace.h"

namespace wendrix::runner {

namespace {

// The IPv4 addresses of this machine's network devices, by device name.
std::multimap<std::string, std::string> localIPv4() {
  std::multimap<std::string, std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace(a->ifa_name, text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

Result<std::string> BridgeAddress(const base::Context& ctx, const std::string& docker) {
  // The subnets' gateways, then the bridge device's name ("<no value>" when the engine names
  // none).
  std::string out = TRY(execOut(
      ctx, docker.empty() ? "docker" : docker,
      {"network", "inspect", "bridge", "--format",
       R"({{range .IPAM.Config}}{{.Gateway}} {{end}}|{{index .Options "com.docker.network.bridge.name"}})"},
      baseDockerEnv()));
  std::size_t bar = out.rfind('|');
  if (bar == std::string::npos)
    return Fail(Errorf("docker network inspect bridge: onverwacht antwoord %q", base::Trim(out)));
  std::vector<std::string> gateways = base::Fields(out.substr(0, bar));
  std::string device = base::Trim(out.substr(bar + 1));
  if (device.empty() || device == "<no value>") device = "docker0";

  // The engine leaves the default bridge's gateway out of its answer at times; the device's
  // own address is the same one. Only an address of this machine will do: an engine elsewhere
  // (DOCKER_HOST) has its bridge on its own machine.
  auto local = localIPv4();
  for (const auto& g : gateways) {
    for (const auto& [name, addr] : local)
      if (addr == g) return g;
  }
  if (auto it = local.find(device); it != local.end()) return it->second;
  return Fail(Errorf("docker-bridge %s heeft geen IPv4-adres op deze machine", device));
}

}  // namespace wendrix::runner
