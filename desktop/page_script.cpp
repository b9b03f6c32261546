#include "page_script.h"

#include "lib/raw_json.h"

namespace desktop {

namespace {

// The page talks to the layer only through postMessage of a JSON text; the layer answers by
// running __deliver with one item. Calls and callbacks are numbered by the page itself.
constexpr const char* kScript = R"JS((function () {
  "use strict";
  if (window.__KORVAT__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.korvat;
  // Taken now, before any script of the page could replace it.
  var parse = JSON.parse;
  var calls = new Map();
  var callbacks = new Map();
  var nextCall = 1;
  var nextCallback = 1;
  function transformCallback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      calls.set(id, { resolve: resolve, reject: reject });
      try {
        channel.postMessage(JSON.stringify({
          id: id, cmd: String(cmd), args: args === undefined ? {} : args, origin: location.origin
        }));
      } catch (e) {
        calls.delete(id);
        reject(String(e));
      }
    });
  }
  function deliver(text) {
    var item;
    try { item = parse(text); } catch (e) { console.error(e); return; }
    if (item.call !== undefined) {
      var call = calls.get(item.call);
      if (!call) return;
      calls.delete(item.call);
      if (item.ok) call.resolve(item.value); else call.reject(item.value);
      return;
    }
    var callback = callbacks.get(item.callback);
    if (!callback) return;
    if (callback.once) callbacks.delete(item.callback);
    try { callback.fn(item.value); } catch (e) { console.error(e); }
  }
  Object.defineProperty(window, "__KORVAT__", {
    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback, label: __LABEL__,
                           __deliver: deliver }),
    writable: false, enumerable: false, configurable: false
  });
})();
)JS";

std::string deliver(const nlohmann::ordered_json& item) {
    // Written by the shell's own answer writer, which puts the raw texts of an answer (the
    // server list) in their place, as the runner writes its lines. The page gets the text and
    // parses it: run as a script literal, a member named "__proto__" would set the object's
    // prototype instead. The text goes in as a string literal with everything that is not ASCII
    // escaped, so no line separator reaches the script raw.
    const std::string text = lib::json::write_answer(item);
    return "window.__KORVAT__ && window.__KORVAT__.__deliver(" +
           nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
}

}  // namespace

std::string page_script(const std::string& window_label) {
    std::string script = kScript;
    const std::string label = nlohmann::json(window_label).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    script.replace(script.find("__LABEL__"), 9, label);
    return script;
}

std::string answer_script(long long call_id, bool ok, const nlohmann::ordered_json& value) {
    nlohmann::ordered_json item;
    item["call"] = call_id;
    item["ok"] = ok;
    item["value"] = value;
    return deliver(item);
}

std::string callback_script(long long callback_id, const nlohmann::ordered_json& value) {
    nlohmann::ordered_json item;
    item["callback"] = callback_id;
    item["value"] = value;
    return deliver(item);
}

}  // namespace desktop
