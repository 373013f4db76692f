/*
 * Turns page text into one of three message kinds and runs calls on a worker pool. It serializes
 * each outcome into reply text, builds the script every page gets for the chosen engine, and adds
 * two helpers for window colour and page URIs. A message goes through parse_page_message and then
 * BridgeHost::receive, which answers a shell request on the caller's thread and queues a call on
 * WorkerPool. The queued task runs the bridge's call function and hands reply_text's output to the
 * back end's deliver.
 */
#include "shell/bridge_host.h"

#include <cstdio>

#include "common/text.h"
#include "platform/process.h"

namespace velmora::shell {

PageMessage parse_page_message(std::string_view text) {
  const auto parsed = parse_json(text, json_limits::kPageMessage);
  // Unparsable text, or JSON that is not an object such as an array or a number, carries no id, so
  // receive sends nothing back.
  if (!parsed || !parsed->is_object()) return BadMessage{nullptr, "сообщение страницы не является JSON-объектом"};
  const Json& m = *parsed;
  // A "shell" key wins over everything else: {"shell":"drag","op":"x"} is a ShellRequest and the
  // op is ignored. A non-string shell value is a bad message without an id, so it is never
  // answered.
  if (auto it = m.find("shell"); it != m.end()) {
    if (!it->is_string()) return BadMessage{nullptr, "неверный запрос к окну"};
    return ShellRequest{it->get<std::string>()};
  }
  // The id is taken before the op is checked, so a call with a missing or non-string op still gets
  // an error reply under its own id.
  Json id = m.contains("id") ? m["id"] : Json(nullptr);
  auto op = m.find("op");
  if (op == m.end() || !op->is_string()) return BadMessage{id, "в запросе нет имени операции"};
  Json args = Json::array();
  // An absent or null "args" becomes an empty list; any other value, even a string, is passed on
  // unchanged.
  if (auto a = m.find("args"); a != m.end() && !a->is_null()) args = *a;
  // The dispatcher refuses arguments that are not a list; they are passed on as they came.
  return PageCall{std::move(id), op->get<std::string>(), std::move(args)};
}

std::string reply_text(const Json& id, const BridgeOutcome& outcome) {
  Json reply{{"id", id}, {"ok", outcome.ok}};
  if (outcome.ok)
    reply["result"] = outcome.result;
  else
    reply["error"] = outcome.error;
  return dump_json(reply, Escape::NonAscii);
}

namespace {

// The part of the script that differs between the engines: how a message leaves the page and how
// the replies come back.
std::string transport_code(Transport transport) {
  // Both variants define post(text) returning a promise and feed replies to receive(), which the
  // shared part declares later in the same function scope.
  switch (transport) {
    case Transport::WebKitReply:
      return R"JS(
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  function post(text) {
    return handler.postMessage(text).then(function (reply) {
      if (typeof reply === 'string' && reply) receive(JSON.parse(reply));
    });
  }
)JS";
    case Transport::WebView2:
      return R"JS(
  var wv = window.chrome && window.chrome.webview;
  if (wv) wv.addEventListener('message', function (event) {
    var reply = event.data;
    if (typeof reply === 'string') { try { reply = JSON.parse(reply); } catch (e) { return; } }
    receive(reply);
  });
  function post(text) { wv.postMessage(text); return Promise.resolve(); }
)JS";
  }
  return {};
}

}  // namespace

std::string injected_script(Transport transport, const std::vector<std::string>& operations) {
  Json ops = Json::array();
  for (const auto& op : operations) ops.push_back(op);
  // The wrapper returns early in a subframe and when window.velmora.api already exists, so a
  // second injection into the same page changes nothing.
  std::string js = R"JS((function () {
  'use strict';
  if (window.top !== window || (window.velmora && window.velmora.api)) return;
  var operations = )JS";
  // The names are emitted as a JSON array literal, so quotes or backslashes in a name stay inside
  // their strings.
  js += dump_json(ops, Escape::NonAscii);
  js += ";\n  var pending = new Map();\n  var nextId = 1;\n";
  js += transport_code(transport);
  // Calls get ids from nextId starting at 1, and each pending entry is removed when its reply or
  // its send failure arrives; a reply whose id is not pending is dropped. ready turns true after
  // the drag style is added, on DOMContentLoaded or at once when parsing has already finished.
  js += R"JS(
  function receive(reply) {
    if (!reply || typeof reply !== 'object' || !pending.has(reply.id)) return;
    var waiter = pending.get(reply.id);
    pending.delete(reply.id);
    if (reply.ok) waiter.resolve(reply.result === undefined ? null : reply.result);
    else waiter.reject(new Error(String(reply.error)));
  }
  function call(op, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var text;
      try {
        text = JSON.stringify({ id: id, op: String(op), args: Array.isArray(args) ? args : [] });
        post(text).catch(function (e) {
          if (pending.has(id)) { pending.delete(id); reject(e instanceof Error ? e : new Error(String(e))); }
        });
      } catch (e) {
        pending.delete(id);
        reject(e instanceof Error ? e : new Error(String(e)));
      }
    });
  }
  function shell(name) {
    try { post(JSON.stringify({ shell: name })).catch(function () {}); } catch (e) {}
  }
  var api = {};
  operations.forEach(function (op) {
    api[op] = function () { return call(op, Array.prototype.slice.call(arguments)); };
  });
  Object.freeze(api);
  window.velmora = Object.freeze({
    api: api,
    operations: Object.freeze(operations.slice()),
    call: call,
    has: function (op) { return typeof api[op] === 'function'; },
    get ready() { return ready; }
  });
  var ready = false;

  // Drag regions: elements marked data-velmora-drag move the window, except the controls inside
  // them and anything marked data-velmora-no-drag.
  var controls = 'button, a, input, select, textarea, label, [contenteditable], [data-velmora-no-drag]';
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (e.target.closest(controls) || !e.target.closest('[data-velmora-drag]')) return;
    e.preventDefault();
    shell('drag');
  }, true);
  function addStyle() {
    var style = document.createElement('style');
    style.textContent = '[data-velmora-drag]{app-region:drag;-webkit-app-region:drag;user-select:none}' +
      '[data-velmora-drag] :is(' + controls + '){app-region:no-drag;-webkit-app-region:no-drag}';
    (document.head || document.documentElement).appendChild(style);
  }
  function fire() {
    addStyle();
    ready = true;
    window.dispatchEvent(new Event('velmora-ready'));
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fire, { once: true });
  else fire();
})();
)JS";
  return js;
}

WorkerPool::WorkerPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Queued tasks are discarded under the lock, so a waking worker sees stopping_ and returns;
    // tasks already running are waited for by join.
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // After shutdown begins a task is dropped, and its deliver never runs.
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::loop() {
  platform::set_thread_name("velmora-bridge");
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // stopping_ is checked before the queue, so on shutdown even a non-empty queue is left.
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task runs outside the lock so other workers can take tasks meanwhile; an exception is
    // swallowed so the thread keeps serving.
    try {
      task();
    } catch (...) {
    }
  }
}

BridgeHost::BridgeHost(Bridge bridge, std::size_t workers) : bridge_(std::move(bridge)), pool_(workers) {}

bool BridgeHost::receive(std::string_view text, std::function<void(std::string reply)> deliver,
                         const std::function<void(const ShellRequest&)>& on_shell) {
  PageMessage message = parse_page_message(text);
  if (auto* request = std::get_if<ShellRequest>(&message)) {
    if (on_shell) on_shell(*request);
    return false;
  }
  if (auto* bad = std::get_if<BadMessage>(&message)) {
    // A bad message without an id cannot be matched to a promise; with an id, the error reply is
    // delivered at once on the calling thread rather than on the pool.
    if (bad->id.is_null()) return false;
    deliver(reply_text(bad->id, BridgeOutcome{false, nullptr, bad->error}));
    return true;
  }
  auto call = std::get<PageCall>(std::move(message));
  // The task holds its own copies of the call and of deliver, because the caller's frame is gone
  // when it runs.
  pool_.submit([this, call = std::move(call), deliver = std::move(deliver)] {
    BridgeOutcome outcome;
    try {
      // A missing call function or any exception also becomes an error reply, so each call that
      // reaches the pool is answered.
      outcome = bridge_.call ? bridge_.call(call.op, call.args) : BridgeOutcome{false, nullptr, "мост не подключён"};
    } catch (const std::exception& e) {
      outcome = BridgeOutcome{false, nullptr, e.what()};
    } catch (...) {
      outcome = BridgeOutcome{false, nullptr, "внутренняя ошибка"};
    }
    deliver(reply_text(call.id, outcome));
  });
  return true;
}

// Exactly seven characters with a leading '#': "#abc" and "0c0c0e" give nothing. Hex digits of
// either case are accepted.
std::optional<Rgb> parse_colour(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  unsigned char out[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = nibble(hex[1 + 2 * i]), lo = nibble(hex[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Each digit pair becomes one byte: "#0c0c0e" gives red 0*16+12 = 12, green 12 and blue 14.
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return Rgb{out[0], out[1], out[2]};
}

std::string file_uri(const std::filesystem::path& path) {
  std::string p = path_to_utf8(std::filesystem::absolute(path));
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string uri = "file://";
  if (p.empty() || p.front() != '/') uri += '/';
  static const char* hex = "0123456789ABCDEF";
  for (std::size_t i = 0; i < p.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~' || c == '/';
    // The colon after a drive letter stays as it is: file:///C:/...
    const bool drive_colon = c == ':' && i == 1;
    if (unreserved || drive_colon) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

}  // namespace velmora::shell
