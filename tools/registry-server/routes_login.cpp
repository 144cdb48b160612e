// Browser login (the authorisation page, the page the browser returns to), the
// command line's login poll, logout and the health check.
//
// The command line makes the login code itself and opens
//   <api>/oauth2/authorization/mav?redirectUri=<web>/auth/jwt/login?code=C&state=oidc_login
// The page asks who is logging in; authorising binds a new login token to C,
// which the next poll of api/oidc/token?code=C hands out once.

#include <cctype>

#include "base/strings.hpp"
#include "registry-server/app.hpp"
#include "registry-server/util.hpp"

namespace hivekit::registryserver::internal {
namespace {

using json = nlohmann::json;

bool IsValidCode(std::string_view code) {
  if (code.size() < 8 || code.size() > 128) return false;
  for (char c : code) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

std::string Page(std::string_view title, std::string_view body) {
  return "<!doctype html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\"><title>" +
         HtmlEscape(title) + "</title></head>\n<body>\n<h1>" + HtmlEscape(title) + "</h1>\n" +
         std::string(body) + "\n</body></html>\n";
}

void ReplyPage(Response& res, int status, std::string_view title, std::string_view body) {
  res.Status = status;
  res.SetContent(Page(title, body), "text/html; charset=utf-8");
}

// Authorises `code` for `user`; the error is a Refusal.
Status Authorise(App& app, const std::string& code, const std::string& user) {
  if (!IsValidCode(code)) return std::unexpected(Refuse(400, kCodeBadRequest, "登录码无效"));
  HK_TRY_ASSIGN(auto record, app.store.IssueLogin(user));
  app.codes.Authorise(code, std::move(record));
  return {};
}

// After authorising: back to the page the command line named, when it is ours
// or the configured web origin; otherwise a page saying it is done.
void FinishInBrowser(App& app, Response& res, const std::string& redirect_uri) {
  if (!redirect_uri.empty() && app.RedirectAllowed(redirect_uri)) {
    res.Redirect(redirect_uri);
    return;
  }
  ReplyPage(res, 200, "授权成功", "<p>已授权,请回到终端继续。</p>");
}

void HandleAuthorizationPage(App& app, const Request& req, Response& res) {
  std::string redirect_uri = req.Param("redirectUri");
  std::string code = ParseQuery(redirect_uri)["code"];
  if (!IsValidCode(code)) {
    return ReplyPage(res, 400, "登录链接无效", "<p>redirectUri 中缺少有效的登录码。</p>");
  }
  if (!app.opts.AutoApproveUser.empty()) {
    if (auto st = Authorise(app, code, app.opts.AutoApproveUser); !st) {
      return ReplyPage(res, 400, "授权失败", "<p>" + HtmlEscape(st.error().message()) + "</p>");
    }
    return FinishInBrowser(app, res, redirect_uri);
  }
  std::string form = "<p>登录码: <code>" + HtmlEscape(code) +
                     "</code></p>\n<form method=\"post\" action=\"/oauth2/authorize\">\n"
                     "<input type=\"hidden\" name=\"redirectUri\" value=\"" +
                     HtmlEscape(redirect_uri) +
                     "\">\n<label>用户名 <input name=\"user\" autofocus required></label>\n"
                     "<button type=\"submit\">授权登录</button>\n</form>";
  ReplyPage(res, 200, "hivekit registry 登录", form);
}

// POST /oauth2/authorize: a form from the page, or JSON {"code"|"redirectUri", "user"}
// from a test. JSON gets an envelope; the form goes back to the browser flow.
void HandleAuthorize(App& app, const Request& req, Response& res) {
  bool json_request = StartsWith(req.Header("Content-Type"), "application/json");
  std::string user, code, redirect_uri;
  if (json_request) {
    auto body = ParseBody(req);
    if (!body) return ReplyError(res, body.error());
    user = body->value("user", "");
    code = body->value("code", "");
    redirect_uri = body->value("redirectUri", "");
  } else {
    user = req.Param("user");
    code = req.Param("code");
    redirect_uri = req.Param("redirectUri");
  }
  user = std::string(TrimSpace(user));
  if (code.empty()) code = ParseQuery(redirect_uri)["code"];
  auto st = Authorise(app, code, user);
  if (json_request) {
    if (!st) return ReplyError(res, st.error());
    return ReplyData(req, res, {{"code", code}, {"username", user}});
  }
  if (!st) {
    return ReplyPage(res, 400, "授权失败", "<p>" + HtmlEscape(st.error().message()) + "</p>");
  }
  FinishInBrowser(app, res, redirect_uri);
}

}  // namespace

void RegisterLoginRoutes(App& app) {
  auto& http = app.routes;

  http.Get("/api/oidc/token", Guard([&app](const Request& req, Response& res) {
             std::string code = req.Param("code");
             if (!IsValidCode(code)) {
               return ReplyError(res, Refuse(400, kCodeBadRequest, "登录码无效"));
             }
             json record = app.codes.Take(code);
             if (record.is_null())
               return ReplyEnvelope(res, 200, kCodeLoginPending, "授权尚未完成");
             ReplyData(req, res, std::move(record));
           }));

  http.Get("/oauth2/authorization/mav", Guard([&app](const Request& req, Response& res) {
             HandleAuthorizationPage(app, req, res);
           }));
  http.Post("/oauth2/authorize",
            Guard([&app](const Request& req, Response& res) { HandleAuthorize(app, req, res); }));

  http.Get("/auth/jwt/login", Guard([](const Request&, Response& res) {
             ReplyPage(res, 200, "登录完成", "<p>授权已完成,可以关闭此页面并回到终端。</p>");
           }));

  http.Post("/logout", Guard([&app](const Request& req, Response& res) {
              if (auto st = app.store.RevokeSession(SessionToken(req)); !st) {
                return ReplyError(res, st.error());
              }
              ReplyData(req, res, nullptr);
            }));

  http.Get("/healthy", Guard([](const Request& req, Response& res) { ReplyData(req, res, "ok"); }));
}

}  // namespace hivekit::registryserver::internal
