// Network discovery routes: TCP scans of a range, ARP scans of the local
// subnets, and adding the displays a scan found.

#include "paneld/src/api/handlers.hpp"
#include "paneld/src/api/validate.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace paneld::api {

namespace log = platform::log;
using platform::json::Json;

namespace {

// A snapshot of the registered addresses taken when a scan starts; displays added while it runs
// are not in it. handleApplyScan therefore still relies on AddDisplay to turn down duplicates.
std::set<std::string> knownIPs(app::Deps& deps) {
  std::set<std::string> out;
  for (const auto& d : deps.mgr->List()) out.insert(d.ip);
  return out;
}

Outcome handleStartScan(app::Deps& deps, Request& req) {
  auto scan = DecodeScanRequest(req.body);
  if (!scan) return refused(scan.error());
  auto id = deps.scanner->StartScan(scan->cidr, scan->port, knownIPs(deps));
  if (!id) {
    // A scan already running is a 409 the client can retry later; other refusals count against the
    // request and give 422.
    const int status = scanner::IsScanRunning(id.error()) ? 409 : 422;
    return std::unexpected(fa::WithStatus(status, id.error().Message()));
  }
  auto job = deps.scanner->GetJob(*id);
  return fa::JSON(202, scanner::ToJson(*job));
}

Outcome handleGetScan(app::Deps& deps, Request& req) {
  auto job = deps.scanner->GetJob(req.Param("id"));
  if (!job) return std::unexpected(fa::NotFound("scan job not found"));
  return fa::JSON(200, scanner::ToJson(*job));
}

// Adds hosts from a completed scan to the registry, then saves the list once. Only picked hosts
// that AddDisplay turns down land in "skipped"; hosts left out by the selection appear in neither
// list.
Outcome handleApplyScan(app::Deps& deps, Request& req) {
  auto job = deps.scanner->GetJob(req.Param("id"));
  if (!job) return std::unexpected(fa::NotFound("scan job not found"));
  if (job->status != "completed")
    return std::unexpected(fa::Conflict("scan job is not completed yet"));
  // The body is optional: a missing or bad one means every found host.
  const std::set<std::string> only = DecodeScanApply(req.body);
  std::vector<std::string> added, skipped;
  {
    // Held from the first change until the file is written, as saveDisplaysLocked requires, so
    // another change under this lock cannot come between the two.
    std::lock_guard lock(deps.save_mu);
    for (const auto& r : job->found) {
      // The selection is matched against the address as the scan reported it; normalising comes
      // after.
      if (!only.empty() && !only.count(r.ip)) continue;
      const std::string ip = config::NormalizeIP(r.ip);
      if (deps.mgr->AddDisplay(ip, r.port))
        added.push_back(ip);
      else
        skipped.push_back(ip);
    }
    // With nothing added the file is left alone. A failed save is only logged: the displays stay
    // registered and the answer is still 200.
    if (!added.empty())
      if (auto r = saveDisplaysLocked(deps); !r)
        log::Error("failed to persist displays to config", {{"error", r.error()}});
  }
  Json out = Json::object();
  out["added"] = added;
  out["skipped"] = skipped;
  return fa::JSON(200, out);
}

Outcome handleStartARPScan(app::Deps& deps, Request&) {
  auto id = deps.scanner->StartARPScan(knownIPs(deps));
  if (!id) {
    // This route takes no input, so a failure other than a running scan is the server's, hence 500
    // where handleStartScan gives 422.
    const int status = scanner::IsScanRunning(id.error()) ? 409 : 500;
    return std::unexpected(fa::WithStatus(status, id.error().Message()));
  }
  return fa::JSON(202, scanner::ToJson(*deps.scanner->GetARPJob(*id)));
}

Outcome handleGetARPScan(app::Deps& deps, Request& req) {
  // ARP jobs are looked up through GetARPJob, apart from the jobs of /scan/{id}; the apply route
  // works on the latter only.
  auto job = deps.scanner->GetARPJob(req.Param("id"));
  if (!job) return std::unexpected(fa::NotFound("arp scan job not found"));
  return fa::JSON(200, scanner::ToJson(*job));
}

}  // namespace

// Starting a scan and applying its result take an admin; viewers may follow the progress.
void registerDiscoveryRoutes(ac::Routes& g, app::Deps& deps) {
  g.Post("/scan", ac::kAdmin, bindDeps(deps, handleStartScan));
  g.Post("/scan/arp", ac::kAdmin, bindDeps(deps, handleStartARPScan));
  g.Get("/scan/arp/{id}", ac::kViewer, bindDeps(deps, handleGetARPScan));
  g.Get("/scan/{id}", ac::kViewer, bindDeps(deps, handleGetScan));
  g.Post("/scan/{id}/apply", ac::kAdmin, bindDeps(deps, handleApplyScan));
}

}  // namespace paneld::api
