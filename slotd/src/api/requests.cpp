/*
 * Maps the JSON bodies of the device-command routes onto their structs through field tables, and
 * normalises colours in a separate pass. Each public decoder hands the text and its table to
 * DecodeBody. Tables nest: a list of records decodes its elements through the element's own table,
 * so a query inside a bulk request follows the same rules as a single one. Decoding leaves colours
 * as they were sent, so a lighting request still has to go through NormalizeColors afterwards.
 */
#include "slotd/src/api/requests.hpp"

#include <fmt/format.h>

#include "foundation/config_decode.hpp"
#include "platform/json.hpp"
#include "slotd/src/ptl/colors.hpp"

namespace slotd::api {

namespace {

using foundation::config::DecodeInt;
using foundation::config::DecodeList;
using foundation::config::DecodeString;
using foundation::config::FieldTable;
using platform::Expected;
using platform::json::Json;

// Fails in two stages: text that is not JSON returns the parser's error, and a document that does
// not fit the record returns the table's error.
template <typename Rec>
Expected<Rec> DecodeBody(std::string_view body, const FieldTable<Rec>& table) {
  auto doc = platform::json::Parse(body);
  if (!doc) return std::unexpected(doc.error());
  return table.DecodeValue(*doc);
}

// A list of records whose elements decode through their own table.
template <typename Rec, typename Elem>
FieldTable<Rec>& RecordList(FieldTable<Rec>& t, std::string key, std::vector<Elem> Rec::*m,
                            const FieldTable<Elem>& elem) {
  // The lambda keeps a reference to elem, not a copy, so the element table must outlive t. The
  // callers below meet this by passing tables that are function-local statics; a temporary would
  // leave a dangling reference.
  return t.List(std::move(key), m, [&elem](const Json& v) { return elem.DecodeValue(v); });
}

// The table is built on the first call, which C++ makes safe between threads, and the same object
// is returned from then on. That lasting address is what RecordList relies on.
const FieldTable<Command>& CommandTable() {
  static const FieldTable<Command> t = FieldTable<Command>()
                                           .Int("unit", &Command::unit)
                                           .Int("number", &Command::number)
                                           .Int("sub", &Command::sub)
                                           .String("color", &Command::color);
  return t;
}

const FieldTable<ControllerCommands>& ControllerCommandsTable() {
  // RecordList needs a named table to work on, so the table is filled inside a lambda that runs
  // once instead of in one chained expression. CommandTable is called during that run, so the
  // element table is complete first and, as statics are destroyed in reverse order, outlives this
  // one.
  static const FieldTable<ControllerCommands> t = [] {
    FieldTable<ControllerCommands> t;
    t.String("controller_ip", &ControllerCommands::controller_ip);
    RecordList(t, "commands", &ControllerCommands::commands, CommandTable());
    return t;
  }();
  return t;
}

const FieldTable<ApplyUnit>& ApplyUnitTable() {
  static const FieldTable<ApplyUnit> t = FieldTable<ApplyUnit>()
                                             .Int("unit", &ApplyUnit::unit)
                                             .Bool("active", &ApplyUnit::active)
                                             .Int("number", &ApplyUnit::number)
                                             .Int("sub", &ApplyUnit::sub)
                                             .String("color", &ApplyUnit::color);
  return t;
}

const FieldTable<ApplyController>& ApplyControllerTable() {
  static const FieldTable<ApplyController> t = [] {
    FieldTable<ApplyController> t;
    t.String("controller_ip", &ApplyController::controller_ip);
    t.Int("sequence", &ApplyController::sequence);
    RecordList(t, "units", &ApplyController::units, ApplyUnitTable());
    return t;
  }();
  return t;
}

// Makes a setter for an optional member. It assigns only when it is run for a sent value, so a
// "number" of 0 is stored as 0 while a missing one stays nullopt. The member pointer is captured
// by value, because the setter lives on after this function returns.
FieldTable<PTLState>::Setter OptionalInt(std::optional<int64_t> PTLState::*m) {
  return [m](PTLState& r, const Json& v) -> Expected<void> {
    auto d = DecodeInt(v);
    if (!d) return std::unexpected(d.error());
    r.*m = *d;
    return {};
  };
}

const FieldTable<PTLState>& PTLStateTable() {
  static const FieldTable<PTLState> t =
      FieldTable<PTLState>()
          .Int("unit", &PTLState::unit)
          .Custom("number", OptionalInt(&PTLState::number))
          .Custom("sub", OptionalInt(&PTLState::sub))
          .Bool("led_btn_pressed", &PTLState::led_btn_pressed)
          .Bool("fun_btn_pressed", &PTLState::fun_btn_pressed)
          .Bool("minus_btn_pressed", &PTLState::minus_btn_pressed)
          .Bool("arrows_btn_pressed", &PTLState::arrows_btn_pressed);
  return t;
}

// Used both for a single query and, through RecordList, for each element of a bulk query, so a
// field added here is accepted by both routes.
const FieldTable<PTLQuery>& PTLQueryTable() {
  static const FieldTable<PTLQuery> t =
      FieldTable<PTLQuery>()
          .String("ip", &PTLQuery::ip)
          .Bool("clear_after", &PTLQuery::clear_after)
          .String("mode", &PTLQuery::mode)
          .String("role", &PTLQuery::role)
          .List("ptl_ids", &PTLQuery::ptl_ids, [](const Json& v) { return DecodeInt(v); });
  return t;
}

}  // namespace

Expected<ControllerCommands> DecodeControllerCommands(std::string_view body) {
  return DecodeBody(body, ControllerCommandsTable());
}

Expected<MultiControllerCommands> DecodeMultiControllerCommands(std::string_view body) {
  // This table stays local because no other table nests it; the ones used as elements have
  // functions of their own.
  static const FieldTable<MultiControllerCommands> t = [] {
    FieldTable<MultiControllerCommands> t;
    RecordList(t, "controllers", &MultiControllerCommands::controllers, ControllerCommandsTable());
    return t;
  }();
  return DecodeBody(body, t);
}

Expected<ControllerClearRequest> DecodeControllerClearRequest(std::string_view body) {
  // The elements are plain strings, so the list takes DecodeString directly instead of an element
  // table.
  static const FieldTable<ControllerClearRequest> t = FieldTable<ControllerClearRequest>().List(
      "controller_ips", &ControllerClearRequest::controller_ips,
      [](const Json& v) { return DecodeString(v); });
  return DecodeBody(body, t);
}

Expected<ApplyRequest> DecodeApplyRequest(std::string_view body) {
  static const FieldTable<ApplyRequest> t = [] {
    FieldTable<ApplyRequest> t;
    RecordList(t, "controllers", &ApplyRequest::controllers, ApplyControllerTable());
    return t;
  }();
  return DecodeBody(body, t);
}

Expected<PressPTLQuery> DecodePressPTLQuery(std::string_view body) {
  static const FieldTable<PressPTLQuery> t = [] {
    FieldTable<PressPTLQuery> t;
    t.String("controller_ip", &PressPTLQuery::controller_ip);
    // The "number" and "sub" of each element stay optional here, so code using the result must
    // check them before reading.
    RecordList(t, "ptls", &PressPTLQuery::ptls, PTLStateTable());
    return t;
  }();
  return DecodeBody(body, t);
}

Expected<PTLQuery> DecodePTLQuery(std::string_view body) {
  return DecodeBody(body, PTLQueryTable());
}

Expected<BulkPTLQuery> DecodeBulkPTLQuery(std::string_view body) {
  static const FieldTable<BulkPTLQuery> t = [] {
    FieldTable<BulkPTLQuery> t;
    RecordList(t, "queries", &BulkPTLQuery::queries, PTLQueryTable());
    return t;
  }();
  return DecodeBody(body, t);
}

namespace {

// The member pointer lets one loop serve both Command and ApplyUnit. It stops at the first colour
// that is refused, by which time the items before it may already be rewritten, so a request that
// failed should be dropped and not used further. An empty list succeeds.
template <typename Item>
Expected<void> NormalizeEach(std::vector<Item>& items, std::string_view list,
                             std::string Item::*color) {
  for (size_t i = 0; i < items.size(); ++i)
    if (auto r = ptl::NormalizeItemColor(items[i].*color, list, i); !r) return r;
  return {};
}

}  // namespace

Expected<void> NormalizeColors(ControllerCommands& r) {
  return NormalizeEach(r.commands, "commands", &Command::color);
}

Expected<void> NormalizeColors(MultiControllerCommands& r) {
  for (size_t i = 0; i < r.controllers.size(); ++i) {
    // The path includes the controller's index so that an error can be traced to its place: for
    // the second controller it is "controllers[1].commands", and NormalizeEach adds the position
    // of the command.
    const auto list = fmt::format("controllers[{}].commands", i);
    if (auto e = NormalizeEach(r.controllers[i].commands, list, &Command::color); !e) return e;
  }
  return {};
}

Expected<void> NormalizeColors(ApplyRequest& r) {
  for (size_t i = 0; i < r.controllers.size(); ++i) {
    // Same scheme as for commands, but the path ends in "units", the name this body uses for its
    // list.
    const auto list = fmt::format("controllers[{}].units", i);
    if (auto e = NormalizeEach(r.controllers[i].units, list, &ApplyUnit::color); !e) return e;
  }
  return {};
}

}  // namespace slotd::api
