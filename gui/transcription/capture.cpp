#include "gui/transcription/capture.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "core/settings/config.h"
#include "gui/transcription/bounded_probe.h"

namespace tarnwick::gui::transcription::audio {

namespace {

const auto& audio_log() {
    static const auto l = log::get("tarnwick_lib::transcription::audio");
    return l;
}

std::uint32_t to_u32(float v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0f) return UINT32_MAX;
    return static_cast<std::uint32_t>(v);
}

Result<void> gst_ready() {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
        std::string m = err ? err->message : "GStreamer could not start";
        if (err) g_error_free(err);
        return fail("A backend-specific error has occurred: " + m);
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------

bool FrameQueue::try_push(Frame f) {
    {
        MutexLock lock(mu_);
        if (closed_ || frames_.size() >= kCapacity) return false;
        frames_.push_back(std::move(f));
    }
    cv_.notify_one();
    return true;
}

std::optional<Frame> FrameQueue::pop(std::stop_token stop) {
    MutexLock lock(mu_);
    cv_.wait(mu_, stop, [&]() REQUIRES(mu_) { return !frames_.empty() || closed_; });
    if (frames_.empty()) return std::nullopt;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
}

void FrameQueue::clear() {
    MutexLock lock(mu_);
    frames_.clear();
}

void FrameQueue::close() {
    {
        MutexLock lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

void CaptureHealth::note_error(const std::string& text) {
    // Never waits: it runs on the audio thread.
    if (error_mu.try_lock()) {
        MutexLock lock(error_mu, std::adopt_lock);
        if (!stream_error) stream_error = text;
    }
    stream_failed = true;
}

std::optional<std::string> CaptureHealth::take_error() {
    MutexLock lock(error_mu);
    auto out = std::move(stream_error);
    stream_error.reset();
    return out;
}

FrameCutter::FrameCutter(std::shared_ptr<FrameQueue> queue, std::shared_ptr<Meters> meters,
                         std::shared_ptr<CaptureHealth> health)
    : queue_(std::move(queue)), meters_(std::move(meters)), health_(std::move(health)) {
    current_.reserve(kFrameSamples);
}

void FrameCutter::feed(std::span<const std::int16_t> samples) {
    float energy = 0;
    for (std::int16_t s : samples) {
        const float x = static_cast<float>(s) / 32768.0f;
        energy += x * x;
        current_.push_back(s);
        if (current_.size() == kFrameSamples) {
            if (!queue_->try_push(std::move(current_))) ++health_->lost_frames;
            current_ = Frame();
            current_.reserve(kFrameSamples);
        }
    }
    if (samples.empty()) return;
    const float rms = std::sqrt(energy / static_cast<float>(samples.size()));
    const std::uint32_t peak = to_u32(rms * 10000.0f);
    auto seen = meters_->peak.load();
    while (peak > seen && !meters_->peak.compare_exchange_weak(seen, peak)) {
    }
    smoothed_ = 0.35f * std::clamp(rms * 5.0f, 0.0f, 1.0f) + 0.65f * smoothed_;
    meters_->level = to_u32(smoothed_ * 1000.0f);
}

// ---------------------------------------------------------------------------
// The choice of microphone.

std::filesystem::path input_choice_path() { return config::config_path().parent_path() / "dictation-input.json"; }

std::string read_input_choice(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "auto";
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    if (!text::is_valid_utf8(text)) return "auto";
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_string()) return "auto";
    return j.get<std::string>();
}

Result<void> write_input_choice(const std::filesystem::path& file, const std::string& selected,
                                const std::vector<std::string>& devices) {
    if (selected != "system" && selected != "auto") {
        if (!(selected.size() >= 7 && selected.starts_with("device:"))) return fail("Invalid microphone selection");
        const std::string name = selected.substr(7);
        if (std::find(devices.begin(), devices.end(), name) == devices.end())
            return fail("That microphone is no longer available");
    }
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return fail(ec.message());
    // Written beside and renamed over, so a failed write never leaves a torn
    // choice behind.
    const auto tmp = file.parent_path() / (file.filename().string() + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << nlohmann::json(selected).dump();
        out.flush();
        if (!out) return fail("could not write " + tmp.string());
    }
    std::filesystem::rename(tmp, file, ec);
    if (ec) return fail(ec.message());
    return {};
}

namespace {

struct DeviceEntry {
    GstDevice* device = nullptr;  // owned
    std::string name;
    bool is_default = false;
};

struct DeviceList {
    std::vector<DeviceEntry> entries;
    ~DeviceList() {
        for (auto& e : entries)
            if (e.device) gst_object_unref(e.device);
    }
};

Result<std::unique_ptr<DeviceList>> probe_devices() {
    TW_TRY(gst_ready());
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    GList* devices = gst_device_monitor_get_devices(monitor);
    auto out = std::make_unique<DeviceList>();
    for (GList* l = devices; l; l = l->next) {
        auto* dev = GST_DEVICE(l->data);
        gchar* name = gst_device_get_display_name(dev);
        if (!name) {
            gst_object_unref(dev);
            continue;
        }
        DeviceEntry e{dev, name, false};
        g_free(name);
        if (GstStructure* props = gst_device_get_properties(dev)) {
            gboolean def = FALSE;
            if (gst_structure_get_boolean(props, "is-default", &def)) e.is_default = def;
            gst_structure_free(props);
        }
        out->entries.push_back(std::move(e));
    }
    g_list_free(devices);
    gst_object_unref(monitor);
    return out;
}

// The device list through the sound server can hang for good (a PipeWire
// connection whose loop thread misses the stop while it closes): the list is
// read on a thread of its own, one read at a time, and a caller (a settings
// page's command, a press) waits for it at most this long. The program's
// exit then never waits on the sound server.
constexpr std::chrono::milliseconds kDeviceListPatience{5000};

BoundedProbe<std::shared_ptr<const DeviceList>>& device_probe() {
    static auto* probe = new BoundedProbe<std::shared_ptr<const DeviceList>>(
        []() -> Result<std::shared_ptr<const DeviceList>> {
            auto list = TW_TRY(probe_devices());
            return std::shared_ptr<const DeviceList>(std::move(list));
        },
        "the sound server's device list");
    return *probe;
}

Result<std::shared_ptr<const DeviceList>> current_devices() { return device_probe().get(kDeviceListPatience); }

// The device a press would record from: the chosen one by name, or the
// default (the one the sound server marks, else its first source).
Result<const DeviceEntry*> pick_device(const DeviceList& list, const std::string& choice) {
    if (choice.size() >= 7 && choice.starts_with("device:")) {
        const std::string want = choice.substr(7);
        for (const auto& e : list.entries)
            if (e.name == want) return &e;
        return fail("Your selected microphone is unavailable. Choose another input in Settings.");
    }
    for (const auto& e : list.entries)
        if (e.is_default) return &e;
    if (list.entries.empty()) return fail("no default input device");
    return &list.entries.front();
}

}  // namespace

Result<void> prepare() { return gst_ready(); }

void end_device_waits() { device_probe().abandon(); }

Result<std::vector<std::string>> list_input_devices() {
    auto list = TW_TRY(current_devices());
    std::vector<std::string> names;
    for (const auto& e : list->entries) names.push_back(e.name);
    return names;
}

Result<nlohmann::json> dictation_inputs(const std::filesystem::path& choice_file) {
    auto list = TW_TRY(current_devices());
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& e : list->entries) devices.push_back(e.name);
    const std::string selected = read_input_choice(choice_file);
    nlohmann::json actual = nullptr;
    if (auto e = pick_device(*list, selected)) actual = (*e)->name;
    return nlohmann::json{{"devices", std::move(devices)}, {"selected", selected}, {"actual", std::move(actual)}};
}

// ---------------------------------------------------------------------------
// The capture.

struct Capture::Impl {
    GstElement* pipeline = nullptr;
    std::unique_ptr<FrameCutter> cutter;
    std::shared_ptr<Meters> meters;
    std::shared_ptr<CaptureHealth> health;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool stopped = false;

    static GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_OK;
        if (GstBuffer* buf = gst_sample_get_buffer(sample)) {
            GstMapInfo map;
            if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
                // GStreamer's memory is aligned for any sample type.
                self->cutter->feed({reinterpret_cast<const std::int16_t*>(map.data), map.size / 2});
                gst_buffer_unmap(buf, &map);
            }
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    static GstBusSyncReply on_bus(GstBus*, GstMessage* msg, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            GError* err = nullptr;
            gst_message_parse_error(msg, &err, nullptr);
            self->health->note_error(err ? err->message : "stream error");
            if (err) g_error_free(err);
        }
        return GST_BUS_PASS;
    }

    void stop() {
        if (stopped || !pipeline) return;
        stopped = true;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        meters->level = 0;
        audio_log().info("[txn] capture session closed total_ms={}",
                         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                             .count());
    }

    ~Impl() {
        stop();
        if (pipeline) {
            if (GstBus* bus = gst_element_get_bus(pipeline)) {
                gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
                gst_object_unref(bus);
            }
            gst_object_unref(pipeline);
        }
    }
};

namespace {

// The source hands over 20 ms at a time (cut into 10 ms frames here): half
// the wake-ups of the capture, the pump and the link that 10 ms buffers
// would cost, and at most 20 ms of audio still in the source at a release.
constexpr int kSourceBufferMs = 40;

constexpr const char* kConvert =
    "audioconvert ! audioresample ! "
    "audio/x-raw,format=S16LE,rate=24000,channels=1,layout=interleaved ! "
    "appsink name=sink sync=false max-buffers=64 drop=true";

std::string bus_error_text(GstElement* pipeline) {
    std::string out;
    if (GstBus* bus = gst_element_get_bus(pipeline)) {
        if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            GError* err = nullptr;
            gst_message_parse_error(m, &err, nullptr);
            if (err) {
                out = err->message;
                g_error_free(err);
            }
            gst_message_unref(m);
        }
        gst_object_unref(bus);
    }
    return out;
}

}  // namespace

Result<std::unique_ptr<Capture>> Capture::start(const CaptureOptions& options, std::shared_ptr<FrameQueue> queue,
                                                std::shared_ptr<Meters> meters,
                                                std::shared_ptr<CaptureHealth> health) {
    TW_TRY(gst_ready());
    meters->peak = 0;
    auto impl = std::make_unique<Impl>();
    impl->meters = meters;
    impl->health = health;
    impl->cutter = std::make_unique<FrameCutter>(std::move(queue), meters, health);
    std::string device_name;
    GError* err = nullptr;
    if (options.test_tone) {
        const std::string desc = "audiotestsrc is-live=true wave=sine freq=440 volume=0.2 samplesperbuffer=" +
                                 std::to_string(24 * kSourceBufferMs) +
                                 " ! "
                                 "audio/x-raw,rate=24000,channels=1 ! " +
                                 std::string(kConvert);
        impl->pipeline = gst_parse_launch(desc.c_str(), &err);
        device_name = "test tone";
        audio_log().info("[txn] e2e: tone stands in for the microphone");
    } else {
        auto list = TW_TRY(current_devices());
        const DeviceEntry* dev = TW_TRY(pick_device(*list, read_input_choice(options.choice_file)));
        device_name = dev->name;
        if (!options.choice_file.empty() && !read_input_choice(options.choice_file).starts_with("device:"))
            audio_log().info("[txn] using selected input mic \"{}\"", device_name);
        GstElement* src = gst_device_create_element(dev->device, nullptr);
        if (!src) return fail("build_stream: the input device gave no source element");
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(src), "latency-time"))
            g_object_set(src, "latency-time", static_cast<gint64>(kSourceBufferMs) * 1000, nullptr);
        GstElement* rest = gst_parse_bin_from_description(kConvert, TRUE, &err);
        if (!rest) {
            gst_object_unref(src);
            std::string m = err ? err->message : "conversion chain";
            if (err) g_error_free(err);
            return fail("build_stream: " + m);
        }
        impl->pipeline = gst_pipeline_new("dictation-capture");
        gst_bin_add_many(GST_BIN(impl->pipeline), src, rest, nullptr);
        if (!gst_element_link(src, rest)) return fail("build_stream: the input device cannot be linked");
    }
    if (!impl->pipeline) {
        std::string m = err ? err->message : "pipeline";
        if (err) g_error_free(err);
        return fail("build_stream: " + m);
    }
    if (err) g_error_free(err);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(impl->pipeline), "sink");
    if (!sink) return fail("build_stream: no sink");
    GstAppSinkCallbacks cbs{};
    cbs.new_sample = &Impl::on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, impl.get(), nullptr);
    gst_object_unref(sink);
    if (GstBus* bus = gst_element_get_bus(impl->pipeline)) {
        gst_bus_set_sync_handler(bus, &Impl::on_bus, impl.get(), nullptr);
        gst_object_unref(bus);
    }

    if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        auto text = health->take_error().value_or("the stream could not be started");
        health->stream_failed = false;
        audio_log().warn("[txn] starting the capture stream failed: {}", text);
        return fail("start stream: " + text);
    }
    GstState state = GST_STATE_NULL;
    const auto change = gst_element_get_state(
        impl->pipeline, &state, nullptr,
        static_cast<GstClockTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(options.start_timeout).count()));
    if (change == GST_STATE_CHANGE_FAILURE || (change == GST_STATE_CHANGE_ASYNC && state != GST_STATE_PLAYING)) {
        std::string text = health->take_error().value_or(bus_error_text(impl->pipeline));
        health->stream_failed = false;
        if (text.empty())
            text = "the microphone did not start within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.start_timeout).count()) + "s";
        audio_log().warn("[txn] starting the capture stream failed: {}", text);
        return fail("start stream: " + text);
    }
    audio_log().info("[txn] capture session opened device=\"{}\" rate=24000Hz ch=1 setup_ms={}", device_name,
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           impl->started)
                         .count());
    std::unique_ptr<Capture> c(new Capture());
    c->impl_ = std::move(impl);
    return c;
}

Capture::~Capture() = default;

void Capture::stop() {
    if (impl_) impl_->stop();
}

}  // namespace tarnwick::gui::transcription::audio
