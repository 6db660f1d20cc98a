// A scripted stand-in for the H.264 encoder, made through remote::EncoderFactory.
// It runs the real encoder's candidate loop, and per candidate name it can
// fail the open (always or once) with a chosen error, open a real encoder under another name
// (so that "h264_nvenc" works on a machine without one), or accept pictures
// without ever giving packets. Everything it did is recorded in the shared
// script, which tests read from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "session/h264_encoder.h"

namespace remote::test {

struct EncoderScript {
    std::mutex mutex;
    // Candidates that fail to open with this error (empty: as if FFmpeg lacked it).
    std::map<std::string, std::string> fail_open;
    // Candidates whose next open fails with this error; the ones after work.
    std::map<std::string, std::string> fail_open_once;
    // Candidates opened as another, real encoder but named as the candidate.
    std::map<std::string, std::string> stand_in;
    // Encoder names whose encode() succeeds without packets.
    std::set<std::string> silent;

    // Records.
    std::vector<std::string> tried;   // every candidate offered, in order
    std::vector<std::string> opened;  // every successful open, by name
    int encodes = 0;                  // encode() calls that succeeded

    std::vector<std::string> tried_copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return tried;
    }
    std::vector<std::string> opened_copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return opened;
    }
    int encode_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return encodes;
    }
};

class EncoderDouble : public H264Encoder {
public:
    explicit EncoderDouble(std::shared_ptr<EncoderScript> script) : script_(std::move(script)) {}

    bool encode(const uint8_t* pixels, int stride, int64_t time_ms, bool force_key,
                std::vector<EncodedPacket>& packets, std::string& error) override {
        bool drop;
        {
            std::lock_guard<std::mutex> lock(script_->mutex);
            drop = script_->silent.count(name) != 0;
        }
        std::vector<EncodedPacket> produced;
        if (!H264Encoder::encode(pixels, stride, time_ms, force_key, produced, error))
            return false;
        if (!drop)
            for (EncodedPacket& packet : produced)
                packets.push_back(std::move(packet));
        std::lock_guard<std::mutex> lock(script_->mutex);
        ++script_->encodes;
        return true;
    }

protected:
    bool try_open(const std::string& candidate, const EncoderParams& params, std::string& error) override {
        std::string real = candidate;
        {
            std::lock_guard<std::mutex> lock(script_->mutex);
            script_->tried.push_back(candidate);
            auto failing = script_->fail_open.find(candidate);
            if (failing != script_->fail_open.end()) {
                error = failing->second;
                return false;
            }
            auto once = script_->fail_open_once.find(candidate);
            if (once != script_->fail_open_once.end()) {
                error = once->second;
                script_->fail_open_once.erase(once);
                return false;
            }
            auto stand_in = script_->stand_in.find(candidate);
            if (stand_in != script_->stand_in.end())
                real = stand_in->second;
        }
        if (!H264Encoder::try_open(real, params, error))
            return false;
        name = candidate;
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->opened.push_back(candidate);
        return true;
    }

private:
    std::shared_ptr<EncoderScript> script_;
};

inline EncoderFactory scripted_encoder_factory(std::shared_ptr<EncoderScript> script) {
    return [script] { return std::make_unique<EncoderDouble>(script); };
}

}  // namespace remote::test
