/*
 * Builds the console page by handing the embedded index page and twelve embedded scripts, each
 * under a file name, to the shared page builder, which returns the finished page as one string.
 */
#include "slotd/src/api/web.hpp"

#include "foundation/console_page.hpp"

// Declared outside the namespace so that they refer to global definitions; extern is needed
// because a const object at namespace scope is otherwise private to its own source file.
extern const std::string_view slotd_common_js;
extern const std::string_view slotd_tab_overview_js;
extern const std::string_view slotd_tab_control_js;
extern const std::string_view slotd_tab_setup_js;
extern const std::string_view slotd_tab_events_js;
extern const std::string_view slotd_tab_scenarios_js;
extern const std::string_view slotd_tab_analytics_js;
extern const std::string_view slotd_tab_metrics_js;
extern const std::string_view slotd_tab_config_js;
extern const std::string_view slotd_tab_about_js;
extern const std::string_view slotd_unit_window_js;
extern const std::string_view slotd_app_js;

namespace slotd::api {

std::string ConsolePage() {
  // Names and script texts are paired by hand, so the compiler does not notice a swapped pair. A
  // further script needs both a declaration above and an entry in this list.
  return foundation::web::ConsolePage(slotd_index_html,
                                      {
                                          {"common.js", slotd_common_js},
                                          {"tab-overview.js", slotd_tab_overview_js},
                                          {"tab-control.js", slotd_tab_control_js},
                                          {"tab-setup.js", slotd_tab_setup_js},
                                          {"tab-events.js", slotd_tab_events_js},
                                          {"tab-scenarios.js", slotd_tab_scenarios_js},
                                          {"tab-analytics.js", slotd_tab_analytics_js},
                                          {"tab-metrics.js", slotd_tab_metrics_js},
                                          {"tab-config.js", slotd_tab_config_js},
                                          {"tab-about.js", slotd_tab_about_js},
                                          {"unit-window.js", slotd_unit_window_js},
                                          {"app.js", slotd_app_js},
                                      });
}

}  // namespace slotd::api
