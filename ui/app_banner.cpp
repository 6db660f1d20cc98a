// The pop-up window of the host side: the consent dialog and the "being
// controlled" banner, placed on the screen and kept in view.
#include "ui/app.h"

namespace remote::ui {

void App::build_consent() {}
void App::build_controlled() {}
void App::show_consent_request(const HostStatus*) {}
void App::show_controlled_banner(const HostStatus*) {}
void App::set_banner_collapsed(bool) {}
void App::track_banner_hover(int64_t) {}
void App::show_banner_window(int, const BannerArea*) {}

}  // namespace remote::ui
