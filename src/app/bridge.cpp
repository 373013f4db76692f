/*
 * Defines the bridge's single table of page operations and the dispatcher that calls into it. Each
 * entry gives a name, whether it is a reader or an actor, a reader's empty value, one default per
 * argument, and a lambda that calls the Api. `dispatch` finds the entry by name, fills missing
 * arguments from the defaults, runs it, and turns anything it throws into that operation's
 * refusal. The table is built once, and `bridge_operations` lists the names in table order.
 */
#include "app/bridge.h"

#include <functional>

#include "platform/error.h"

namespace velmora {
namespace {

// A reader refuses by returning its empty value; an actor refuses with an object whose "ok" is
// false and which carries an "error" text.
enum class Kind { Reader, Actor };

struct Operation {
  std::string_view name;
  Kind kind;
  Json empty;                 // a reader's empty value
  // The count of defaults is also the largest number of arguments accepted: for `read_log`, whose
  // defaults are {null, 4000}, the arguments ["rock"] run as ["rock", 4000].
  std::vector<Json> defaults; // one per argument; null where the page must give a value
  std::function<Json(Api&, const std::vector<Json>&)> run;
};

const std::vector<Operation>& operations() {
  // A function-local static, so the table is built on first use and the language makes that
  // initialisation happen once even across threads.
  static const std::vector<Operation> table = [] {
    std::vector<Operation> t;
    t.push_back({"get_hwid", Kind::Reader, "", {}, [](Api& a, auto&) { return a.get_hwid(); }});
    t.push_back({"app_version", Kind::Reader, "", {}, [](Api& a, auto&) { return a.app_version(); }});
    t.push_back({"write_auth", Kind::Actor, nullptr, {nullptr, nullptr},
                 [](Api& a, auto& v) { return a.write_auth(v[0], v[1]); }});
    t.push_back({"read_auth", Kind::Reader, Json::object(), {}, [](Api& a, auto&) { return a.read_auth(); }});
    t.push_back({"clear_auth", Kind::Actor, nullptr, {}, [](Api& a, auto&) { return a.clear_auth(); }});
    t.push_back({"bot_ready", Kind::Actor, nullptr, {nullptr}, [](Api& a, auto& v) { return a.bot_ready(v[0]); }});
    t.push_back({"prepare_bot", Kind::Actor, nullptr, {nullptr}, [](Api& a, auto& v) { return a.prepare_bot(v[0]); }});
    t.push_back({"bot_prepare_status", Kind::Actor, nullptr, {nullptr},
                 [](Api& a, auto& v) { return a.bot_prepare_status(v[0]); }});
    t.push_back({"launch_bot", Kind::Actor, nullptr, {nullptr}, [](Api& a, auto& v) { return a.launch_bot(v[0]); }});
    t.push_back({"stop_bot", Kind::Actor, nullptr, {nullptr}, [](Api& a, auto& v) { return a.stop_bot(v[0]); }});
    t.push_back({"running", Kind::Reader, Json::array(), {}, [](Api& a, auto&) { return a.running(); }});
    t.push_back({"set_overlay_enabled", Kind::Actor, nullptr, {nullptr},
                 [](Api& a, auto& v) { return a.set_overlay_enabled(v[0]); }});
    // With no argument, the kind defaults to "info".
    t.push_back({"play_notification", Kind::Actor, nullptr, {"info"}, [](Api& a, auto& v) { return a.play_notification(v[0]); }});
    t.push_back({"read_log", Kind::Reader, "", {nullptr, 4000}, [](Api& a, auto& v) { return a.read_log(v[0], v[1]); }});
    t.push_back({"get_mode_settings", Kind::Reader, Json::object(), {}, [](Api& a, auto&) { return a.get_mode_settings(); }});
    t.push_back({"save_mode_settings", Kind::Actor, nullptr, {nullptr, nullptr, nullptr},
                 [](Api& a, auto& v) { return a.save_mode_settings(v[0], v[1], v[2]); }});
    t.push_back({"save_mode_config", Kind::Actor, nullptr, {nullptr, nullptr},
                 [](Api& a, auto& v) { return a.save_mode_config(v[0], v[1]); }});
    t.push_back({"start_calibration", Kind::Actor, nullptr, {}, [](Api& a, auto&) { return a.start_calibration(); }});
    t.push_back({"calibration_status", Kind::Reader, Json::object(), {}, [](Api& a, auto&) { return a.calibration_status(); }});
    t.push_back({"minimize", Kind::Actor, nullptr, {}, [](Api& a, auto&) { return a.minimize(); }});
    t.push_back({"close", Kind::Actor, nullptr, {}, [](Api& a, auto&) { return a.close(); }});
    t.push_back({"open_external", Kind::Actor, nullptr, {nullptr}, [](Api& a, auto& v) { return a.open_external(v[0]); }});
    // Operations the page gained later follow the ones it has always had, whose order stays as it was.
    t.push_back({"service_origin", Kind::Reader, "", {}, [](Api& a, auto&) { return a.service_origin(); }});
    t.push_back({"save_diagnostics", Kind::Actor, nullptr, {}, [](Api& a, auto&) { return a.save_diagnostics(); }});
    return t;
  }();
  return table;
}

Json refusal(const Operation& op, const std::string& why) {
  if (op.kind == Kind::Reader) return op.empty;
  return Json{{"ok", false}, {"error", why}};
}

}  // namespace

std::vector<std::string> bridge_operations() {
  std::vector<std::string> names;
  for (const auto& op : operations()) names.emplace_back(op.name);
  return names;
}

BridgeReply dispatch(Api& api, std::string_view name, const Json& args) {
  BridgeReply reply;
  // Names beginning with "_" are refused before any lookup, so no table entry with such a name
  // could ever be reached.
  if (name.empty() || name.front() == '_') {
    reply.error = "операция недоступна: " + std::string(name);
    return reply;
  }
  const Operation* op = nullptr;
  // The scan does not stop at the first match, so a name listed twice would resolve to the last
  // entry.
  for (const auto& candidate : operations())
    if (candidate.name == name) op = &candidate;
  if (!op) {
    reply.error = "нет такой операции: " + std::string(name);
    return reply;
  }
  if (!args.is_array()) {
    reply.error = "аргументы должны быть списком";
    return reply;
  }
  // From here on `ok` stays true: the call was accepted, and any failure shows up inside the
  // result instead.
  reply.ok = true;
  // For example, `stop_bot` takes one argument, so ["a", "b"] gives ok true with the result {"ok":
  // false, "error": "лишние аргументы: stop_bot принимает не больше 1"}.
  if (args.size() > op->defaults.size()) {
    reply.result = refusal(*op, "лишние аргументы: " + std::string(name) + " принимает не больше " +
                                    std::to_string(op->defaults.size()));
    return reply;
  }
  std::vector<Json> values = op->defaults;
  // Arguments that are given replace the defaults by position; a null default that no argument
  // replaces is passed on as null.
  for (std::size_t i = 0; i < args.size(); ++i) values[i] = args[i];
  try {
    reply.result = op->run(api, values);
  } catch (const std::exception& e) {
    // Operations turn their own failures into results; this only catches what slipped through.
    reply.result = refusal(*op, platform::failure_text(e));
  } catch (...) {
    reply.result = refusal(*op, "внутренняя ошибка");
  }
  return reply;
}

}  // namespace velmora
