// Device endpoints: token refresh, the device record, heartbeats, the desired
// configuration, group subscriptions, event replay and the live event stream,
// and the catalogue as a device sees it.

#include "base/strings.hpp"
#include "registry-server/app.hpp"
#include "registry-server/catalog.hpp"
#include "registry-server/util.hpp"

namespace hivekit::registryserver::internal {
namespace {

using json = nlohmann::json;

// Upper limit for one page of GET events; a device asks for the next page by passing nextEventId
// as "after".
constexpr size_t kEventsPage = 100;
// Upper limit for the replay when a stream opens. HandleStream asks the store once and does not
// page.
constexpr size_t kStreamReplayLimit = 1000;

// Refuses devices whose bound user lost the right to install (96505).
bool UserAllowed(App& app, const Device& device, Response& res, bool json_operation) {
  auto user = app.store.FindUser(device.User);
  // Refuses only a user who is found and has SkillAccess off; a device whose user is not in the
  // store passes.
  if (!user || user->SkillAccess) return true;
  // The refusal is written here, so on false the caller just returns.
  ReplyError(res,
             Refuse(403, kCodeDeviceUserForbidden, "设备绑定用户已离职或失去 skill_access 权限"),
             json_operation);
  return false;
}

// Serves both addgroup and delgroup, which differ only in the subscribe flag. The device is
// checked before the body is parsed, so a caller without a valid device learns nothing about its
// body.
void HandleSubscription(App& app, const Request& req, Response& res, bool subscribe) {
  auto device = RequireDevice(app, req, res, /*group_call=*/true);
  if (!device) return;
  auto body = ParseBody(req);
  if (!body) return ReplyError(res, body.error());
  // Trimmed before both the check and the store, so " core " and "core" name the same group and a
  // blank name counts as missing.
  std::string group = std::string(TrimSpace(body->value("groupName", "")));
  if (group.empty()) return ReplyError(res, Refuse(400, kCodeBadRequest, "缺少参数 groupName"));
  // Stays empty unless SetSubscription fills it in. The notification below goes out only in that
  // case, and only after the store has accepted the call.
  std::optional<RevisionChange> change;
  auto reply = app.store.SetSubscription(device->DeviceId, group, subscribe, &change);
  if (!reply) return ReplyError(res, reply.error());
  if (change) app.NotifyRevision(*change);
  ReplyData(req, res, std::move(*reply));
}

// Builds the frame just as HandleEvents does for a live "type" event, so a replayed event looks
// the same to the client, id included.
std::string SkillEventChunk(const Event& e) {
  return FormatEvent(std::to_string(e.Id), "skill", e.ToJson().dump());
}

// Prepares the stream and returns. Frames are queued on the subscription, which becomes the
// stream's source, so nothing is written to the connection here.
void HandleStream(App& app, const Request& req, Response& res) {
  auto device = RequireDevice(app, req, res);
  if (!device) return;
  std::optional<Fault> drop;
  // Taken only after the device check, so a request refused there leaves the fault for the next
  // one.
  if (app.opts.TestControl) drop = app.faults.Take(req.Method, req.Path, {"drop-stream"});

  auto sub = app.hub.Subscribe(device->DeviceId);
  json init = {{"deviceRevision", app.store.DeviceRevision(device->DeviceId)},
               {"serverTime", NowMillis()}};
  // Queued ahead of the replay. It is no stored event, so it has no id to resume from, and its
  // flag is false where skill events carry true.
  sub->Push({FormatEvent("", "init", init.dump()), false});
  // Subscribed before the replay is read: an event published in between is
  // sent twice rather than lost.
  if (std::string last = req.Header("Last-Event-ID"); !last.empty()) {
    // A failed lookup, unlike in GET events, is not reported: the stream opens without a replay.
    if (auto missed = app.store.EventsAfter(last, kStreamReplayLimit)) {
      for (const auto& e : *missed) sub->Push({SkillEventChunk(e), true});
    }
  }

  res.SetHeader("Cache-Control", "no-cache");
  res.ContentType = "text/event-stream";
  StreamBody stream;
  stream.Source = sub;
  // Holds its own copy of the subscription pointer, so the same subscription can be removed after
  // this function has returned.
  stream.OnEnd = [&app, sub] { app.hub.Unsubscribe(sub); };
  // Only passes the limits on; the cut itself happens while the stream is being sent.
  if (drop) {
    stream.CutAfter = drop->AfterEvents;
    stream.Partial = drop->Partial;
  }
  res.Stream = std::move(stream);
}

}  // namespace

// Every route but the token refresh starts with RequireDevice, which writes its own error reply,
// so handlers simply return when it yields nothing. The handlers hold app by reference, so app
// must outlive the routes.
void RegisterDeviceRoutes(App& app) {
  auto& http = app.routes;

  http.Post("/api/skill/agent/token/refresh", Guard([&app](const Request& req, Response& res) {
              // The refresh token alone identifies the device here, so the call does not depend on
              // a working access token.
              auto creds = app.store.RefreshDevice(TrimSpace(req.Header("refresh-token")));
              if (!creds) return ReplyError(res, creds.error());
              ReplyData(req, res, std::move(*creds));
            }));

  http.Get("/api/skill/agent/me", Guard([&app](const Request& req, Response& res) {
             auto device = RequireDevice(app, req, res);
             if (!device) return;
             ReplyData(req, res, app.store.AgentMe(device->DeviceId));
           }));

  http.Post("/api/skill/agent/heartbeat", Guard([&app](const Request& req, Response& res) {
              auto device = RequireDevice(app, req, res);
              if (!device) return;
              std::string lan_ip;
              // The body is optional: an empty or blank one is a heartbeat without an address, but
              // any other text must parse.
              if (!TrimSpace(req.Body).empty()) {
                auto body = ParseBody(req);
                if (!body) return ReplyError(res, body.error());
                // A missing lanIp, or one that is not a string, is ignored rather than refused,
                // and the store gets an empty address.
                auto ip = body->find("lanIp");
                if (ip != body->end() && ip->is_string()) lan_ip = ip->get<std::string>();
              }
              auto beat = app.store.Heartbeat(device->DeviceId, lan_ip);
              if (!beat) return ReplyError(res, beat.error());
              ReplyData(req, res, std::move(*beat));
            }));

  http.Get("/api/skill/agent/configuration", Guard([&app](const Request& req, Response& res) {
             auto device = RequireDevice(app, req, res);
             if (!device) return;
             ReplyData(req, res, app.store.Configuration(device->DeviceId));
           }));

  http.Get("/api/skill/agent/events", Guard([&app](const Request& req, Response& res) {
             auto device = RequireDevice(app, req, res);
             if (!device) return;
             auto events = app.store.EventsAfter(req.Param("after"), kEventsPage);
             if (!events) return ReplyError(res, events.error());
             json list = json::array();
             for (const auto& e : *events) list.push_back(e.ToJson());
             // The id of the last event on the page: events 41 and 42 give "42". An empty page
             // gives "", so the client must then keep its previous position.
             std::string next = events->empty() ? "" : std::to_string(events->back().Id);
             ReplyData(req, res, {{"events", std::move(list)}, {"nextEventId", next}});
           }));

  http.Post("/api/skill/agent/subscribe/addgroup", Guard([&app](const Request& req, Response& res) {
              HandleSubscription(app, req, res, true);
            }));
  http.Post("/api/skill/agent/subscribe/delgroup", Guard([&app](const Request& req, Response& res) {
              HandleSubscription(app, req, res, false);
            }));

  http.Get("/api/skill/agent/skill/detail", Guard([&app](const Request& req, Response& res) {
             auto device = RequireDevice(app, req, res);
             // The user is checked before the lookup, so a forbidden device gets 403 whether or
             // not the skill exists.
             if (!device || !UserAllowed(app, *device, res, true)) return;
             auto r = LookupResource(app, req, res, true);
             if (!r) return;
             // The user is looked up afresh and may be absent. An integrity fault, if one is set,
             // is handed to DetailVo along with the stored record.
             ReplyData(req, res,
                       DetailVo(*r, app.store.FindUser(device->User), IntegrityFault(app, req)));
           }));

  http.Get(
      "/api/skill/agent/skill/version/detail", Guard([&app](const Request& req, Response& res) {
        auto device = RequireDevice(app, req, res);
        if (!device || !UserAllowed(app, *device, res, true)) return;
        auto r = LookupResource(app, req, res, true);
        if (!r) return;
        auto v = LookupVersion(*r, req, res, true);
        if (!v) return;
        // A set integrity fault replaces the stored value while the tarball address stays the real
        // one, so a client can be given a checksum that does not match its download. The signed
        // address lasts 300 seconds.
        ReplyData(req, res,
                  {{"version", v->Version},
                   {"integrity", IntegrityFault(app, req).value_or(v->Integrity)},
                   {"publishedAt", v->PublishedAt},
                   {"publishedBy", v->PublishedBy},
                   {"tarballUrl",
                    app.objects.Presign(app.url, "GET", v->ObjectKey, std::chrono::seconds(300))}});
      }));

  http.Get("/api/skill/agent/skill/download", Guard([&app](const Request& req, Response& res) {
             auto device = RequireDevice(app, req, res);
             // The flag is false in all three checks here and true in the two detail routes,
             // because success here is an archive and not a JSON reply. Keep it the same along the
             // whole chain so that errors share one form.
             if (!device || !UserAllowed(app, *device, res, false)) return;
             auto r = LookupResource(app, req, res, false);
             if (!r) return;
             auto v = LookupVersion(*r, req, res, false);
             if (!v) return;
             ServeArchive(app, req, res, *r, *v);
           }));

  http.Get("/api/skill/agent/events/stream",
           Guard([&app](const Request& req, Response& res) { HandleStream(app, req, res); }));
}

}  // namespace hivekit::registryserver::internal
