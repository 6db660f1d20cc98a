/*
 * Starts an App on an empty configuration folder and checks that it neither quits nor hosts.
 */
#include "tests/ui/app/app_fixture.h"

namespace remote::ui::test {
namespace {

using AppStart = AppFixture;

TEST_F(AppStart, StartsOnAnEmptyFolderAndEndsCleanly) {
    start();
    advance_ms(20);
    EXPECT_FALSE(app->quit);
    EXPECT_FALSE(app->host);
}

}  // namespace
}  // namespace remote::ui::test
