// A private X server for one test: Xvfb on a display number it picks itself,
// ready to accept connections when the constructor returns, stopped by the
// destructor.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace remote::test {

class Xvfb {
public:
    // Starts "Xvfb -screen 0 WIDTHxHEIGHTx24" with RANDR, without TCP and
    // without server resets, plus extra_args (for example "-extension",
    // "MIT-SHM"). A failed start is a test failure; check ok().
    explicit Xvfb(int width = 1280, int height = 720, const std::vector<std::string>& extra_args = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    // The display name, such as ":3".
    const std::string& display() const { return display_; }
    // Ends the server at once (SIGKILL) and waits for it.
    void kill_now();

private:
    void stop(int signal_number);

    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace remote::test
