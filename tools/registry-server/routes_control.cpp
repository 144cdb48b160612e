// The test-only control endpoint (served only with --test-control, and only
// on loopback): faults, injected stream events, seeding at run time, the log of
// received requests; plus the hops of redirect chains.
//
//   POST   /__control/faults    {"path", "kind", ...}   -> {"id"}
//   DELETE /__control/faults
//   POST   /__control/events    {"raw"} | {"event", "data", "id"} | {"type", "skill"} | {"drop":
//   true} POST   /__control/seed      a seed document GET    /__control/requests  DELETE
//   /__control/requests GET    /__control/streams   -> {"count"}

#include "base/strings.hpp"
#include "registry-server/app.hpp"
#include "registry-server/util.hpp"

namespace hivekit::registryserver::internal {
namespace {

using json = nlohmann::json;

// Query parameter that carries a chain's id on the last redirect. ApplyFault looks for it to
// recognise the request that ends the chain.
constexpr std::string_view kChainParam = "hk-chain";

// Without cross_host the Location stays a bare path, so the client keeps the host it already used.
std::string HopURL(const App& app, bool cross_host, const std::string& path) {
  if (!cross_host) return path;
  // The same server under another host name: clients must treat it as foreign.
  return "http://localhost:" + std::to_string(app.http_port) + path;
}

// With id "3f", "/a" becomes "/a?hk-chain=3f" and "/a?x=1" becomes "/a?x=1&hk-chain=3f". The id
// goes in unescaped; HandleHop accepts only lowercase hex digits as an id.
std::string WithChainMarker(const std::string& target, const std::string& id) {
  return target + (target.find('?') == std::string::npos ? "?" : "&") + std::string(kChainParam) +
         "=" + id;
}

// The branches are tried in order and one acts per request: drop wins over raw, raw over type,
// type over event. Only the type form goes through the store; raw and event texts go to the hub
// alone. deviceId plays no part in a drop, which closes all streams.
void HandleEvents(App& app, const Request& req, Response& res) {
  auto body = ParseBody(req);
  if (!body) return ReplyError(res, body.error());
  std::string device = body->value("deviceId", "");
  size_t streams = 0;
  if (body->value("drop", false)) {
    streams = app.hub.CloseAll(/*abrupt=*/true);
  } else if (body->contains("raw")) {
    // Raw text is sent without FormatEvent, so the caller must supply the whole frame, including
    // the blank line that ends a stream event.
    streams = app.hub.Send(device, {body->at("raw").get<std::string>(), true});
  } else if (body->contains("type")) {
    // Recorded before it is sent, because the store assigns the Id that becomes the frame's event
    // id. A client can later return that id to ask for what followed.
    auto event = app.store.RecordEvent(body->at("type").get<std::string>(),
                                       body->value("skill", json::object()),
                                       body->value("publishedAt", NowMillis()));
    if (!event) return ReplyError(res, event.error());
    streams = app.hub.Send(
        device, {FormatEvent(std::to_string(event->Id), "skill", event->ToJson().dump()), true});
    // Returns here because only a recorded event has an id to report; the other forms share the
    // reply at the end.
    return ReplyData(req, res, {{"streams", streams}, {"eventId", std::to_string(event->Id)}});
  } else if (body->contains("event")) {
    // A missing "data" reads as null and is sent as the text null. A string goes out without JSON
    // quotes, anything else as its JSON dump.
    const json& data = (*body)["data"];
    std::string text = data.is_string() ? data.get<std::string>() : data.dump();
    streams = app.hub.Send(
        device,
        {FormatEvent(body->value("id", ""), body->at("event").get<std::string>(), text), true});
  } else {
    return ReplyError(res, Refuse(400, kCodeBadRequest, "需要 raw、event、type 或 drop"));
  }
  ReplyData(req, res, {{"streams", streams}});
}

// Parse and apply failures both answer 400 with the error's own message, whatever kind of error it
// was.
void HandleSeed(App& app, const Request& req, Response& res) {
  auto body = ParseBody(req);
  if (!body) return ReplyError(res, body.error());
  auto seed = ParseSeed(*body);
  if (!seed) return ReplyError(res, Refuse(400, kCodeBadRequest, seed.error().message()));
  auto changes = app.store.ApplySeed(*seed);
  if (!changes) return ReplyError(res, Refuse(400, kCodeBadRequest, changes.error().message()));
  // Runs only once ApplySeed has succeeded, so a refused seed announces no revision.
  for (const auto& c : *changes) app.NotifyRevision(c);
  ReplyData(req, res, nullptr);
}

// Empty text fails too. HandleHop relies on this to refuse "/__hop/" and "/__hop/ab/" before
// std::stoi, which throws on empty input.
bool AllOf(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// "/__hop/<hex id>/<hop, 1 to 3 digits>"
void HandleHop(App& app, const Request& req, Response& res) {
  std::string_view rest = req.Rest;
  // With no slash the whole rest becomes the id and the number stays empty, which the check below
  // turns into not found.
  size_t slash = rest.find('/');
  std::string id(rest.substr(0, slash));
  std::string_view number = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  // At most three digits reach std::stoi, so the hop is at most 999 and cannot overflow. A further
  // slash, as in "ab/1/2", fails the digit test.
  if (!AllOf(id, "0123456789abcdef") || number.size() > 3 || !AllOf(number, "0123456789")) {
    return app.not_found(req, res);
  }
  int hop = std::stoi(std::string(number));
  bool last = false;
  auto target = app.faults.ChainTarget(id, hop, &last);
  if (!target) return ReplyEnvelope(res, 404, kCodeNotFound, "redirect chain not found");
  // Only the start is compared because Host usually carries a port. A chain that has moved to
  // localhost keeps getting absolute localhost addresses, up to and including its target.
  bool cross = StartsWith(req.Header("Host"), "localhost");
  // The marker is added on the last hop only. Until then hop n points to hop n + 1, so
  // "/__hop/3f/1" leads to "/__hop/3f/2".
  std::string next =
      last ? WithChainMarker(*target, id) : "/__hop/" + id + "/" + std::to_string(hop + 1);
  res.Redirect(HopURL(app, cross, next));
}

}  // namespace

// Builds the entry that GET /__control/requests returns. The body is not recorded, and if a header
// name occurs twice the last value wins.
void LogRequest(App& app, const Request& req) {
  json headers = json::object();
  for (const auto& [k, v] : req.Headers) headers[k] = v;
  app.faults.LogRequest(
      {{"method", req.Method}, {"path", req.Path}, {"target", req.Target}, {"headers", headers}});
}

// Returns true when res already holds the faulty reply, so the request must not go on to its
// route. False means carry on as usual. Nothing sleeps here: waiting times are added to *delay for
// the caller to apply.
bool ApplyFault(App& app, const Request& req, Response& res, std::chrono::milliseconds* delay) {
  // The prefix also covers "/__hop/", so faults cannot strike in the middle of a redirect chain.
  if (StartsWith(req.Path, "/__")) return false;  // the control endpoint itself never misbehaves
  // Taken apart from the other kinds so that it can combine with one of them: a latency of 200 ms
  // and a slow fault of 300 ms add 500 ms.
  if (auto latency = app.faults.Take(req.Method, req.Path, {"latency"})) {
    *delay += std::chrono::milliseconds(latency->DelayMs);
  }
  // A request that ends a known chain skips the remaining faults. Otherwise a redirect fault still
  // set for this path could send the client round again. An id that FinishChain does not accept
  // gives no such pass.
  if (std::string chain = req.Param(std::string(kChainParam));
      !chain.empty() && app.faults.FinishChain(chain)) {
    return false;
  }
  auto fault = app.faults.Take(req.Method, req.Path, {"status", "code", "redirect", "slow"});
  if (!fault) return false;
  // The real route still answers, only later, hence false.
  if (fault->Kind == "slow") {
    *delay += std::chrono::milliseconds(fault->DelayMs);
    return false;
  }
  if (fault->Kind == "code") {
    // Status 0 stands for unset and gives HTTP 200, so the error then shows only in the envelope's
    // code.
    ReplyEnvelope(res, fault->Status == 0 ? 200 : fault->Status, fault->Code,
                  fault->Message.empty() ? "模拟的业务错误" : fault->Message);
  } else if (fault->Kind == "status") {
    // An explicit body comes first, even an empty one. Next a code or message gives an envelope,
    // and with neither the reply is the bare status.
    if (fault->Body) {
      res.Status = fault->Status;
      res.SetContent(*fault->Body,
                     fault->ContentType.empty() ? "text/plain; charset=utf-8" : fault->ContentType);
    } else if (fault->Code != 0 || !fault->Message.empty()) {
      ReplyEnvelope(res, fault->Status, fault->Code, fault->Message);
    } else {
      res.Status = fault->Status;
    }
  } else if (fault->Kind == "redirect") {
    // The chain remembers the full target with its query, so the last redirect repeats the
    // original request plus the marker.
    std::string id = app.faults.NewChain(req.Target, fault->Hops);
    // A single hop goes straight back to the target; longer chains start at hop 1 and continue in
    // HandleHop.
    std::string next = fault->Hops == 1 ? WithChainMarker(req.Target, id) : "/__hop/" + id + "/1";
    res.Redirect(HopURL(app, fault->CrossHost, next));
  }
  return true;
}

// The handlers hold app by reference, so app must outlive its routes.
void RegisterControlRoutes(App& app) {
  auto& http = app.routes;

  http.Post("/__control/faults", [&app](const Request& req, Response& res) {
    auto body = ParseBody(req);
    if (!body) return ReplyError(res, body.error());
    auto fault = ParseFault(*body);
    if (!fault) return ReplyError(res, Refuse(400, kCodeBadRequest, fault.error().message()));
    ReplyData(req, res, {{"id", app.faults.Add(std::move(*fault))}});
  });
  http.Delete("/__control/faults", [&app](const Request& req, Response& res) {
    app.faults.Clear();
    ReplyData(req, res, nullptr);
  });
  http.Post("/__control/events",
            Guard([&app](const Request& req, Response& res) { HandleEvents(app, req, res); }));
  http.Post("/__control/seed",
            Guard([&app](const Request& req, Response& res) { HandleSeed(app, req, res); }));
  http.Get("/__control/requests",
           [&app](const Request&, Response& res) { ReplyDataAsIs(res, app.faults.Requests()); });
  http.Delete("/__control/requests", [&app](const Request& req, Response& res) {
    app.faults.ClearRequests();
    ReplyData(req, res, nullptr);
  });
  http.Get("/__control/streams", [&app](const Request& req, Response& res) {
    ReplyData(req, res, {{"count", app.hub.Count()}});
  });

  // One handler serves four methods, so a client may repeat its original method along the chain or
  // switch to GET.
  auto hop = [&app](const Request& req, Response& res) { HandleHop(app, req, res); };
  const std::string pattern = "/__hop/*";
  http.Get(pattern, hop);
  http.Post(pattern, hop);
  http.Put(pattern, hop);
  http.Delete(pattern, hop);
}

}  // namespace hivekit::registryserver::internal
