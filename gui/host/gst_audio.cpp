#include "gui/host/gst_audio.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gio/gio.h>
#include <gst/gst.h>

#include "base/log.h"

namespace tarnwick::gui {

namespace {

const auto& logger() {
    static const auto l = log::get("tarnwick_lib::sfx");
    return l;
}

// Shared by the playing sound and its bus watch on the main loop.
struct PipelineState {
    GstElement* pipeline = nullptr;
    bool repeat = false;
    std::atomic<bool> done{false};
    ~PipelineState() {
        if (pipeline != nullptr) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
    }
};

gboolean on_bus(GstBus*, GstMessage* msg, gpointer data) {
    auto& st = **static_cast<std::shared_ptr<PipelineState>*>(data);
    switch (GST_MESSAGE_TYPE(msg)) {
        case GST_MESSAGE_EOS:
            if (st.repeat && !st.done &&
                gst_element_seek_simple(st.pipeline, GST_FORMAT_TIME,
                                        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0))
                break;
            st.done = true;
            gst_element_set_state(st.pipeline, GST_STATE_NULL);
            break;
        case GST_MESSAGE_ERROR: {
            GError* err = nullptr;
            gst_message_parse_error(msg, &err, nullptr);
            logger().warn("sfx: playback failed: {}", err != nullptr ? err->message : "unknown error");
            if (err != nullptr) g_error_free(err);
            st.done = true;
            gst_element_set_state(st.pipeline, GST_STATE_NULL);
            break;
        }
        default: break;
    }
    return TRUE;
}

class GstPlaying : public sfx::Playing {
public:
    GstPlaying(std::shared_ptr<PipelineState> st, guint watch) : st_(std::move(st)), watch_(watch) {}
    ~GstPlaying() override { stop(); }
    bool finished() override { return st_->done; }
    void stop() override {
        st_->done = true;
        gst_element_set_state(st_->pipeline, GST_STATE_NULL);
        if (watch_ != 0) g_source_remove(watch_);
        watch_ = 0;
    }

private:
    std::shared_ptr<PipelineState> st_;
    guint watch_;
};

class GstStream : public sfx::OutputStream {
public:
    Result<std::unique_ptr<sfx::Playing>> play(sfx::Sound sound, float volume, bool repeat) override {
        GError* err = nullptr;
        GstElement* p = gst_parse_launch(
            "giostreamsrc name=src ! wavparse ! audioconvert ! audioresample ! volume name=vol ! autoaudiosink", &err);
        if (p == nullptr || err != nullptr) {
            std::string m = err != nullptr ? err->message : "the playback elements are missing";
            if (err != nullptr) g_error_free(err);
            if (p != nullptr) gst_object_unref(p);
            return fail(m);
        }
        auto st = std::make_shared<PipelineState>();
        st->pipeline = p;
        st->repeat = repeat;
        const std::string& bytes = sfx::sound_bytes(sound);
        GInputStream* in = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
        GstElement* src = gst_bin_get_by_name(GST_BIN(p), "src");
        GstElement* vol = gst_bin_get_by_name(GST_BIN(p), "vol");
        g_object_set(src, "stream", in, nullptr);
        g_object_set(vol, "volume", static_cast<double>(volume), nullptr);
        gst_object_unref(src);
        gst_object_unref(vol);
        g_object_unref(in);
        GstBus* bus = gst_element_get_bus(p);
        auto* holder = new std::shared_ptr<PipelineState>(st);
        const guint watch = gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, on_bus, holder, [](gpointer d) {
            delete static_cast<std::shared_ptr<PipelineState>*>(d);
        });
        gst_object_unref(bus);
        if (gst_element_set_state(p, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            if (watch != 0) g_source_remove(watch);
            return fail("the audio sink would not start");
        }
        return std::unique_ptr<sfx::Playing>(std::make_unique<GstPlaying>(st, watch));
    }
};

bool sink_gets_ready(GstElement* sink) {
    const auto r = gst_element_set_state(sink, GST_STATE_READY);
    gst_element_set_state(sink, GST_STATE_NULL);
    return r != GST_STATE_CHANGE_FAILURE;
}

// One device check, shared by the waiting open and the pool thread that runs
// it (which may outlive the open's wait).
struct SinkCheckRun {
    SinkCheck check;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, ok = false;
};

class GstOutput : public sfx::AudioOutput {
public:
    GstOutput(std::chrono::milliseconds answer_within, SinkCheck check)
        : answer_within_(answer_within), check_(check ? std::move(check) : SinkCheck(sink_gets_ready)) {}

    Result<std::unique_ptr<sfx::OutputStream>> open() override {
        // GStreamer starts once per output; a failed start is kept and told
        // again at each open.
        std::call_once(init_once_, [this] {
            GError* err = nullptr;
            init_ok_ = gst_init_check(nullptr, nullptr, &err);
            if (!init_ok_) init_error_ = err != nullptr ? err->message : "GStreamer could not start";
            if (err != nullptr) g_error_free(err);
        });
        if (!init_ok_) return fail(init_error_);
        // The device: the default sink must be able to get ready, within
        // the wait, on a thread of GStreamer's pool.
        GstElement* sink = gst_element_factory_make("autoaudiosink", nullptr);
        if (sink == nullptr) return fail("no audio sink element");
        auto* run = new std::shared_ptr<SinkCheckRun>(std::make_shared<SinkCheckRun>());
        (*run)->check = check_;
        const auto mine = *run;
        gst_element_call_async(
            sink,
            [](GstElement* e, gpointer data) {
                auto& r = **static_cast<std::shared_ptr<SinkCheckRun>*>(data);
                const bool ok = r.check(e);
                std::lock_guard l(r.mu);
                r.ok = ok;
                r.done = true;
                r.cv.notify_all();
            },
            run, [](gpointer data) { delete static_cast<std::shared_ptr<SinkCheckRun>*>(data); });
        gst_object_unref(sink);  // the pending call holds its own reference
        std::unique_lock l(mine->mu);
        if (!mine->cv.wait_for(l, answer_within_, [&] { return mine->done; }))
            return fail("the default audio output did not answer within " + std::to_string(answer_within_.count()) +
                        " ms");
        if (!mine->ok) return fail("the default audio output cannot be opened");
        return std::unique_ptr<sfx::OutputStream>(std::make_unique<GstStream>());
    }

private:
    std::chrono::milliseconds answer_within_;
    SinkCheck check_;
    std::once_flag init_once_;
    bool init_ok_ = false;
    std::string init_error_;
};

}  // namespace

std::shared_ptr<sfx::AudioOutput> make_gst_audio_output(std::chrono::milliseconds answer_within, SinkCheck check) {
    return std::make_shared<GstOutput>(answer_within, std::move(check));
}

}  // namespace tarnwick::gui
