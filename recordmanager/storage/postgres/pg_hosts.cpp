// pg_hosts.cpp - the hosts each target lists, the one that answered last,
// and the hosts gone silent.
#include "pg_hosts.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace recfile {
namespace postgres {

namespace {

using Clock = std::chrono::steady_clock;

struct Host {
  std::string host, hostaddr, port;
};

struct Known {
  std::vector<Host> hosts;  // as the target lists them
  size_t last = 0;          // the one that answered last
  bool several_ports = false;
};

std::mutex hosts_mutex;
std::map<std::string, Known> known_targets;             // guarded by hosts_mutex
std::map<std::string, Clock::time_point> silent_hosts;  // host '\n' port: when

std::vector<std::string> Split(const char* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  const char* at = list;
  for (;;) {
    const char* comma = std::strchr(at, ',');
    out.emplace_back(at, comma != nullptr ? static_cast<size_t>(comma - at) : std::strlen(at));
    if (comma == nullptr) return out;
    at = comma + 1;
  }
}

std::string Option(PQconninfoOption* options, const char* keyword) {
  for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, keyword) == 0) return o->val != nullptr ? o->val : "";
  }
  return std::string();
}

std::string SilentKey(const std::string& host, const std::string& port) {
  return host + '\n' + port;
}

bool Silent(const Host& h, Clock::time_point now) {
  const auto found = silent_hosts.find(SilentKey(h.host.empty() ? h.hostaddr : h.host, h.port));
  // (The key is the host and port as PQhost and PQport name them.)
  return found != silent_hosts.end() &&
         now - found->second < std::chrono::milliseconds(kSilentHostMs);
}

void Append(const Host& h, bool several_ports, HostLists* out) {
  const bool first = out->host.empty() && out->hostaddr.empty() && out->port.empty();
  const char* comma = first ? "" : ",";
  out->host += comma + h.host;
  out->hostaddr += comma + h.hostaddr;
  if (several_ports) out->port += comma + h.port;
}

}  // namespace

bool OrderHosts(const std::string& uri, HostLists* out) {
  std::lock_guard<std::mutex> hold(hosts_mutex);
  const auto found = known_targets.find(uri);
  if (found == known_targets.end() || found->second.hosts.size() < 2) return false;
  const Known& k = found->second;
  const Clock::time_point now = Clock::now();
  std::vector<size_t> order = {k.last};
  for (size_t i = 0; i < k.hosts.size(); ++i) {
    if (i != k.last) order.push_back(i);
  }
  std::vector<size_t> kept;
  for (size_t i : order) {
    if (!Silent(k.hosts[i], now)) kept.push_back(i);
  }
  // Every host silent: all are tried, in the same order.
  if (kept.empty()) kept = order;
  *out = HostLists{};
  for (size_t i : kept) Append(k.hosts[i], k.several_ports, out);
  // Separators alone: the name gave no such list.
  if (out->hostaddr.find_first_not_of(',') == std::string::npos) out->hostaddr.clear();
  if (!k.several_ports) out->port = k.hosts[0].port;
  return true;
}

void HostAnswered(const std::string& uri, PGconn* conn) {
  PQconninfoOption* options = PQconninfo(conn);
  if (options == nullptr) return;
  const std::string hosts = Option(options, "host");
  const std::string addrs = Option(options, "hostaddr");
  const std::string ports = Option(options, "port");
  PQconninfoFree(options);
  std::vector<std::string> host = Split(hosts.c_str());
  std::vector<std::string> addr = Split(addrs.c_str());
  // No port named: the one libpq took applies to every host.
  const char* answered_port = PQport(conn);
  std::vector<std::string> port =
      Split(ports.empty() && answered_port != nullptr ? answered_port : ports.c_str());
  const size_t n = std::max(host.size(), addr.size());
  std::lock_guard<std::mutex> hold(hosts_mutex);
  Known k;
  k.several_ports = port.size() > 1;
  // Lists that do not pair up are libpq's to refuse, not ours to reorder.
  const bool paired = (hosts.empty() || host.size() == n) && (addrs.empty() || addr.size() == n) &&
                      !port.empty() && (port.size() == 1 || port.size() == n);
  if (n < 2 || !paired) {
    known_targets.erase(uri);
    return;
  }
  const char* answered_host = PQhost(conn);
  for (size_t i = 0; i < n; ++i) {
    Host h{hosts.empty() ? "" : host[i], addrs.empty() ? "" : addr[i],
           port[port.size() == 1 ? 0 : i]};
    const bool same_host =
        answered_host != nullptr &&
        (h.host == answered_host || (h.host.empty() && h.hostaddr == answered_host));
    if (same_host && answered_port != nullptr && h.port == answered_port) {
      k.last = i;
      silent_hosts.erase(SilentKey(answered_host, h.port));
    }
    k.hosts.push_back(std::move(h));
  }
  known_targets[uri] = std::move(k);
}

void HostSilent(const std::string& host, const std::string& port) {
  std::lock_guard<std::mutex> hold(hosts_mutex);
  silent_hosts[SilentKey(host, port)] = Clock::now();
}

}  // namespace postgres
}  // namespace recfile
