/*
 * Serves a tiny site from memory, a bare page and the script it loads, through which a test drives
 * the host from inside the web view. The script reads window.__KORVAT__ as soon as it loads, so
 * that object must be in place beforehand. It leaves global functions behind; scripts sent in by
 * the test call them, and their outcomes travel back as testkit_report calls. The script ends by
 * reporting "loaded", which tells the test that the functions exist.
 */
#include "test_page.h"

namespace desktop::testkit {

namespace {

// The script has its own path because a policy of script-src 'self', as in kContentSecurityPolicy,
// blocks inline scripts. It runs before the body is parsed and touches no element.
constexpr const char* kIndex = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Korvat test page</title>
<script src="/test.js"></script>
</head>
<body><div id="app"></div></body>
</html>
)HTML";

// Every result goes back through the channel under test itself: testkit_report prints it.
constexpr const char* kScript = R"JS("use strict";
(function () {
  var K = window.__KORVAT__;
  function report(value) { return K.invoke("testkit_report", value); }
  window.report = report;
  window.call = function (name, cmd, args) {
    return K.invoke(cmd, args).then(
      function (v) { return report({ name: name, ok: true, value: v }); },
      function (e) { return report({ name: name, ok: false, value: e }); });
  };
  window.listen = function (event, name) {
    var handler = K.transformCallback(function (e) {
      report({ name: name, event: e.event, payload: e.payload });
    });
    return K.invoke("plugin:event|listen", { event: event, handler: handler }).then(
      function (id) { return report({ name: name + ":listening", ok: true, value: id }); },
      function (e) { return report({ name: name + ":listening", ok: false, value: e }); });
  };
  // Which comes first: the event that a command emits just before it answers, or the answer.
  window.order = function (name, cmd) {
    var seen = [];
    var handler = K.transformCallback(function () { seen.push("event"); });
    var event = "testkit://before-answer/" + name;
    return K.invoke("plugin:event|listen", { event: event, handler: handler })
      .then(function () { return K.invoke(cmd, { event: event }); })
      .then(function () { seen.push("answer"); return report({ name: name, ok: true, value: seen }); },
            function (e) { return report({ name: name, ok: false, value: e }); });
  };
  // A message that claims another origin, past invoke.
  window.forge = function (name, origin) {
    window.webkit.messageHandlers.korvat.postMessage(JSON.stringify({
      id: 1000000, cmd: "testkit_report", args: { name: name }, origin: origin }));
  };
  report({ name: "loaded", label: K.label, origin: location.origin,
           frozen: Object.isFrozen(K), start: typeof performance === "object" ? performance.now() : 0 });
})();
)JS";

class TestPages final : public AssetSource {
public:
    // Paths match exactly and with their leading slash: "/index.html" is found, "index.html" or
    // "/" is not.
    std::optional<Asset> lookup(std::string_view path) const override {
        if (path == "/index.html") return Asset{kIndex, "text/html"};
        if (path == "/test.js") return Asset{kScript, "text/javascript"};
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<const AssetSource> test_pages() { return std::make_shared<TestPages>(); }

}  // namespace desktop::testkit
