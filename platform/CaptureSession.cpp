#include "platform/CaptureSession.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gst/video/video.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

#include "foundation/Utilities.h"
#include "platform/GStreamerCapture.h"

// Largest frame a session delivers: far above any camera, well within memory.
constexpr i32 kMaxOutputSide = 8192;

// Sessions' pipelines not yet freed by GStreamer.
std::atomic<size_t> g_live_pipelines{0};

struct CaptureSessionState {
  explicit CaptureSessionState(CaptureReceiver& r) : receiver(r) {}
  CaptureReceiver& receiver;
  GstElement* pipeline = nullptr;
  GstElement* video_source = nullptr;  // owned by the pipeline
  bool video_needs_jpeg_decoder = false;
  GstElement* audio_source = nullptr;  // owned by the pipeline
  std::optional<VideoOutputSettings> video_output;
  bool audio_output = false;
  bool assembled = false;
  bool running = false;
  // The shortest time between two frames, and the time of the last frame
  // let through (on the streaming thread only; reset while stopped).
  GstClockTime min_frame_interval = 0;
  GstClockTime last_frame_time = GST_CLOCK_TIME_NONE;
};

namespace {

// A pulled frame kept mapped for as long as anyone holds the picture.
struct MappedVideoSample {
  GstSample* sample = nullptr;
  GstVideoFrame frame{};
  bool mapped = false;
  MappedVideoSample() = default;
  MappedVideoSample(const MappedVideoSample&) = delete;
  MappedVideoSample& operator=(const MappedVideoSample&) = delete;
  ~MappedVideoSample() {
    if (mapped) gst_video_frame_unmap(&frame);
    if (sample != nullptr) gst_sample_unref(sample);
  }
};

GstFlowReturn OnVideoSample(GstAppSink* sink, gpointer data) {
  auto* state = static_cast<CaptureSessionState*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_OK;
  auto mapped = std::make_shared<MappedVideoSample>();
  mapped->sample = sample;
  GstVideoInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  if (buffer == nullptr || caps == nullptr || !gst_video_info_from_caps(&info, caps) ||
      GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRx) {
    return GST_FLOW_OK;
  }
  mapped->mapped = gst_video_frame_map(&mapped->frame, &info, buffer, GST_MAP_READ) != FALSE;
  if (!mapped->mapped) return GST_FLOW_OK;

  const u8* pixels = static_cast<const u8*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped->frame, 0));
  const i32 width = GST_VIDEO_FRAME_WIDTH(&mapped->frame);
  const i32 height = GST_VIDEO_FRAME_HEIGHT(&mapped->frame);
  const u32 bytes_per_row = static_cast<u32>(GST_VIDEO_FRAME_PLANE_STRIDE(&mapped->frame, 0));
  const i64 timestamp =
      GST_BUFFER_PTS_IS_VALID(buffer) ? static_cast<i64>(GST_BUFFER_PTS(buffer)) : -1;
  // The frame shares the pipeline's buffer, which stays mapped while any copy
  // of the frame lives.
  const VideoFrame frame(Image::Wrap(pixels, width, height, bytes_per_row, mapped));
  if (frame.IsValid()) state->receiver.OnVideoFrame(frame, timestamp);
  return GST_FLOW_OK;
}

GstFlowReturn OnAudioSample(GstAppSink* sink, gpointer data) {
  auto* state = static_cast<CaptureSessionState*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_OK;
  GstAudioInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  GstMapInfo map;
  if (buffer != nullptr && caps != nullptr && gst_audio_info_from_caps(&info, caps) &&
      GST_AUDIO_INFO_WIDTH(&info) == 16 && GST_AUDIO_INFO_CHANNELS(&info) >= 1 &&
      GST_AUDIO_INFO_CHANNELS(&info) <= 255 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    CapturedAudioFormat format;
    format.sample_rate = static_cast<u32>(GST_AUDIO_INFO_RATE(&info));
    format.channels = static_cast<u8>(GST_AUDIO_INFO_CHANNELS(&info));
    format.bits_per_channel = 16;
    format.frames_per_packet = 1;
    // The pipeline asks for samples in the host's order (GST_AUDIO_NE).
    format.format_flags = CapturedAudioFormatFlags(IsBigEndian());
    format.bytes_per_frame = static_cast<u32>(GST_AUDIO_INFO_BPF(&info));
    format.bytes_per_packet = format.bytes_per_frame;
    // Only whole frames travel on, as the format describes them.
    const gsize whole = map.size - map.size % format.bytes_per_frame;
    if (whole > 0) state->receiver.OnAudioBuffer(format, map.data, static_cast<u32>(whole));
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Lets a camera frame through only when at least the minimum interval has
// passed since the last one let through, so no two frames are ever closer
// than that. A little slack keeps a camera whose timing jitters from losing
// every other frame it should keep.
GstPadProbeReturn OnVideoInput(GstPad*, GstPadProbeInfo* info, gpointer data) {
  constexpr GstClockTime kSlack = 2 * GST_MSECOND;
  auto* state = static_cast<CaptureSessionState*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  const GstClockTime time = GST_BUFFER_PTS(buffer);
  if (GST_CLOCK_TIME_IS_VALID(state->last_frame_time) && time >= state->last_frame_time &&
      time - state->last_frame_time + kSlack < state->min_frame_interval) {
    return GST_PAD_PROBE_DROP;
  }
  state->last_frame_time = time;
  return GST_PAD_PROBE_OK;
}

// Errors of a running pipeline (a camera unplugged, a sound server gone) are
// only reported here; the owner notices the silence that follows.
GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::fprintf(stderr, "capture: %s: %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                 error != nullptr ? error->message : "error");
    if (error != nullptr) g_error_free(error);
    g_free(debug);
  }
  // Nobody pops this bus; dropping keeps messages from piling up. A message
  // dropped here is the handler's to release: each holds its source, so one
  // kept would keep the element and, through its parents, the whole pipeline.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// A bin built from a description with its free pads ghosted; its appsink is
// named "sink". Null when an element is missing.
GstElement* MakeBin(const std::string& description) {
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (error != nullptr) {
    std::fprintf(stderr, "capture: %s\n", error->message);
    g_error_free(error);
    if (bin != nullptr) gst_object_unref(gst_object_ref_sink(bin));
    return nullptr;
  }
  return bin;
}

void AttachSink(GstElement* bin, GstFlowReturn (*on_sample)(GstAppSink*, gpointer),
                CaptureSessionState* state) {
  GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, state, nullptr);
  gst_object_unref(sink);
}

bool HasElements(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory == nullptr) return false;
    gst_object_unref(factory);
  }
  return true;
}

bool AddInput(CaptureSessionState* state, CaptureDeviceState& device, CaptureMediaType type,
              GstElement** slot) {
  if (state->pipeline == nullptr || *slot != nullptr || device.source == nullptr ||
      device.info.type != type || GST_OBJECT_PARENT(device.source) != nullptr) {
    return false;
  }
  if (!gst_bin_add(GST_BIN(state->pipeline), device.source)) return false;
  *slot = device.source;
  return true;
}

// Links every input that has an output of its kind; inputs without one leave
// the pipeline, so that a live source never pushes into nothing.
bool Assemble(CaptureSessionState* state) {
  GstBin* pipeline = GST_BIN(state->pipeline);
  if (state->video_source != nullptr) {
    if (state->video_output) {
      const VideoOutputSettings& out = *state->video_output;
      std::string description;
      if (state->video_needs_jpeg_decoder) description += "jpegdec ! ";
      // Scale first, in the camera's own format, then convert the fewer pixels.
      description += "videoscale ! videoconvert ! capsfilter caps=video/x-raw,format=BGRx,width=" +
                     std::to_string(out.width) + ",height=" + std::to_string(out.height);
      if (out.drop_late_frames) {
        description +=
            " ! queue leaky=downstream max-size-buffers=1 max-size-bytes=0 max-size-time=0"
            " ! appsink name=sink sync=false max-buffers=1 drop=true";
      } else {
        description += " ! appsink name=sink sync=false max-buffers=1 drop=false";
      }
      GstElement* bin = MakeBin(description);
      if (bin == nullptr) return false;
      gst_bin_add(pipeline, bin);
      AttachSink(bin, OnVideoSample, state);
      if (out.max_frames_per_second > 0) {
        // Frames that come too soon are dropped before any work is done on them.
        state->min_frame_interval = GST_SECOND / out.max_frames_per_second;
        GstPad* input = gst_element_get_static_pad(bin, "sink");
        gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_BUFFER, OnVideoInput, state, nullptr);
        gst_object_unref(input);
      }
      if (!gst_element_link(state->video_source, bin)) return false;
    } else {
      gst_bin_remove(pipeline, state->video_source);
      state->video_source = nullptr;
    }
  }
  if (state->audio_source != nullptr) {
    if (state->audio_output) {
      GstElement* bin = MakeBin(
          "audioconvert ! audioresample ! "
          "capsfilter caps=\"audio/x-raw,format=" GST_AUDIO_NE(S16)
          ",layout=interleaved,channels=(int)[1,8]\" ! "
          "appsink name=sink sync=false");
      if (bin == nullptr) return false;
      gst_bin_add(pipeline, bin);
      AttachSink(bin, OnAudioSample, state);
      if (!gst_element_link(state->audio_source, bin)) return false;
    } else {
      gst_bin_remove(pipeline, state->audio_source);
      state->audio_source = nullptr;
    }
  }
  return true;
}

}  // namespace

CaptureSession::CaptureSession(CaptureReceiver& receiver)
    : p_state(std::make_unique<CaptureSessionState>(receiver)) {
  if (!EnsureGStreamer()) return;
  p_state->pipeline = gst_pipeline_new(nullptr);
  if (p_state->pipeline == nullptr) return;
  gst_object_ref_sink(p_state->pipeline);
  ++g_live_pipelines;
  g_object_weak_ref(G_OBJECT(p_state->pipeline), [](gpointer, GObject*) { --g_live_pipelines; }, nullptr);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(p_state->pipeline));
  gst_bus_set_sync_handler(bus, OnBusMessage, nullptr, nullptr);
  gst_object_unref(bus);
}

CaptureSession::~CaptureSession() {
  StopRunning();
  if (p_state->pipeline == nullptr) return;
  // Stopped, nothing posts any more; the handler goes before the last
  // reference, which frees the pipeline with every element in it.
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(p_state->pipeline));
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(p_state->pipeline);
}

size_t LiveCapturePipelines() { return g_live_pipelines.load(); }

bool CaptureSession::AddVideoInput(CaptureDevice& device) {
  if (!AddInput(p_state.get(), *device.p_state, CaptureMediaType::kVideo, &p_state->video_source)) {
    return false;
  }
  p_state->video_needs_jpeg_decoder = device.p_state->needs_jpeg_decoder;
  return true;
}

bool CaptureSession::AddAudioInput(CaptureDevice& device) {
  return AddInput(p_state.get(), *device.p_state, CaptureMediaType::kAudio,
                  &p_state->audio_source);
}

bool CaptureSession::AddVideoOutput(const VideoOutputSettings& settings) {
  if (p_state->pipeline == nullptr || p_state->assembled || p_state->video_output) return false;
  if (settings.width < 1 || settings.height < 1 || settings.width > kMaxOutputSide ||
      settings.height > kMaxOutputSide) {
    return false;
  }
  if (!HasElements({"videoscale", "videoconvert", "queue", "appsink"})) {
    return false;
  }
  p_state->video_output = settings;
  return true;
}

bool CaptureSession::AddAudioOutput() {
  if (p_state->pipeline == nullptr || p_state->assembled || p_state->audio_output) return false;
  if (!HasElements({"audioconvert", "audioresample", "appsink"})) return false;
  p_state->audio_output = true;
  return true;
}

bool CaptureSession::StartRunning() {
  if (p_state->pipeline == nullptr) return false;
  if (p_state->running) return true;
  if (!p_state->assembled) {
    p_state->assembled = true;
    if (!Assemble(p_state.get())) {
      gst_element_set_state(p_state->pipeline, GST_STATE_NULL);
      return false;
    }
  }
  p_state->last_frame_time = GST_CLOCK_TIME_NONE;  // a restarted clock begins again
  if (gst_element_set_state(p_state->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(p_state->pipeline, GST_STATE_NULL);
    return false;
  }
  p_state->running = true;
  return true;
}

void CaptureSession::StopRunning() {
  if (p_state->pipeline == nullptr) return;
  // Going to NULL waits for the streaming threads, so no callback is running
  // or will run once this returns.
  gst_element_set_state(p_state->pipeline, GST_STATE_NULL);
  p_state->running = false;
}

bool CaptureSession::IsRunning() const { return p_state->running; }
