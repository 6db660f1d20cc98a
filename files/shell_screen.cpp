#include "files/shell_screen.h"

namespace remote {

namespace {

bool is_continuation(unsigned char b) {
    return b >= 0x80 && b <= 0xBF;
}

}  // namespace

ShellScreen::ShellScreen() {
    lines_.emplace_back();
}

void ShellScreen::new_line() {
    lines_.emplace_back();
    if (lines_.size() > kMaxLines) lines_.pop_front();
}

void ShellScreen::clear_screen() {
    lines_.clear();
    lines_.emplace_back();
    carriage_return_ = false;
}

void ShellScreen::put_char(unsigned char byte) {
    if (carriage_return_) {
        lines_.back().clear();
        carriage_return_ = false;
    }
    if (lines_.back().size() >= kMaxLineBytes) {
        // Wrap. When the byte continues a character, the character's
        // beginning moves to the new line with it.
        std::string carried;
        if (is_continuation(byte)) {
            std::string& full = lines_.back();
            std::size_t start = full.size();
            while (start > 0 && full.size() - start < 3 &&
                   is_continuation(static_cast<unsigned char>(full[start - 1]))) {
                --start;
            }
            if (start > 0 && static_cast<unsigned char>(full[start - 1]) >= 0xC0) {
                --start;
                carried = full.substr(start);
                full.resize(start);
            }
        }
        new_line();
        lines_.back() = std::move(carried);
    }
    lines_.back().push_back(static_cast<char>(byte));
}

void ShellScreen::feed(const std::string& bytes) {
    feed(bytes.data(), bytes.size());
}

void ShellScreen::feed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) feed_byte(static_cast<unsigned char>(data[i]));
    ++changes_;
}

void ShellScreen::feed_byte(unsigned char b) {
    switch (state_) {
    case State::text:
        if (b == 0x08) {
            carriage_return_ = false;
            std::string& line = lines_.back();
            while (!line.empty()) {
                const auto removed = static_cast<unsigned char>(line.back());
                line.pop_back();
                if (!is_continuation(removed)) break;
            }
        } else if (b == 0x09) {
            // The count follows the line as it is, before a pending carriage
            // return empties it.
            const std::size_t count = 8 - lines_.back().size() % 8;
            for (std::size_t k = 0; k < count; ++k) put_char(' ');
        } else if (b == 0x0A) {
            carriage_return_ = false;
            new_line();
        } else if (b == 0x0D) {
            carriage_return_ = true;
        } else if (b == 0x1B) {
            state_ = State::escape;
        } else if (b < 0x20 || b == 0x7F) {
            // other control bytes are ignored
        } else {
            put_char(b);
        }
        break;
    case State::escape:
        if (b == '[') {
            parameters_.clear();
            state_ = State::control_sequence;
        } else if (b == ']') {
            state_ = State::system_command;
        } else {
            state_ = State::text;
        }
        break;
    case State::control_sequence:
        if (b >= 0x40 && b <= 0x7E) {
            state_ = State::text;
            if (b == 'J') {
                if (parameters_ == "2" || parameters_ == "3") clear_screen();
            } else if (b == 'K') {
                if (parameters_ == "2") lines_.back().clear();
                carriage_return_ = false;
            }
        } else {
            parameters_.push_back(static_cast<char>(b));
            if (parameters_.size() > kMaxParameterBytes) state_ = State::text;
        }
        break;
    case State::system_command:
        if (b == 0x1B) {
            state_ = State::system_command_escape;
        } else if (b == 0x07) {
            state_ = State::text;
        }
        break;
    case State::system_command_escape:
        state_ = b == '\\' ? State::text : State::system_command;
        break;
    }
}

std::string ShellScreen::text(std::size_t n) const {
    std::string out;
    const std::size_t first = lines_.size() > n ? lines_.size() - n : 0;
    for (std::size_t index = first; index < lines_.size(); ++index) {
        if (index != first) out.push_back('\n');
        const std::string& line = lines_[index];
        std::size_t i = 0;
        while (i < line.size()) {
            const auto b = static_cast<unsigned char>(line[i]);
            std::size_t need = 0;
            if (b < 0x80) {
                out.push_back(static_cast<char>(b));
                ++i;
                continue;
            }
            if (b >= 0xC0 && b <= 0xDF) {
                need = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                need = 2;
            } else if (b >= 0xF0 && b <= 0xF7) {
                need = 3;
            }
            // The whole sequence must lie within the line.
            bool whole = need > 0 && i + need < line.size();
            if (whole) {
                for (std::size_t k = 1; k <= need; ++k) {
                    if (!is_continuation(static_cast<unsigned char>(line[i + k]))) {
                        whole = false;
                        break;
                    }
                }
            }
            if (whole) {
                out.append(line, i, need + 1);
                i += need + 1;
            } else {
                out.push_back('?');
                ++i;
            }
        }
    }
    return out;
}

}  // namespace remote
