#include "platform/CaptureDevice.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "platform/GStreamerCapture.h"

namespace {

// Largest test source the tests may ask for, and the audio formats they may name.
constexpr long kMaxTestSide = 4096;
constexpr long kMaxTestRate = 192000;
constexpr long kMaxTestChannels = 8;

std::string TakeString(gchar* text) {
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}

// A positive whole number filling all of text, no greater than limit.
std::optional<long> ParseCount(std::string_view text, long limit) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > limit) return std::nullopt;
  return value;
}

// "AxB" as two counts within their limits.
bool ParsePair(std::string_view text, long limit_a, long limit_b, long* a, long* b) {
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  const auto first = ParseCount(text.substr(0, x), limit_a);
  const auto second = ParseCount(text.substr(x + 1), limit_b);
  if (!first || !second) return false;
  *a = *first;
  *b = *second;
  return true;
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The test sources named by the environment, in the order given. Entries that
// do not parse are left out.
std::vector<std::unique_ptr<CaptureDeviceState>> TestSources() {
  std::vector<std::unique_ptr<CaptureDeviceState>> sources;
  const char* variable = std::getenv(kTestCaptureSourcesVariable);
  if (variable == nullptr) return sources;
  std::string_view rest(variable);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);

    const size_t first = entry.find(':');
    const size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view kind = entry.substr(0, first);
    const std::string_view name = entry.substr(first + 1, second - first - 1);
    std::string_view format = entry.substr(second + 1);
    // ":once" makes a source that gives one picture or one sound buffer and
    // then falls silent, as a device that stopped delivering.
    const size_t option = format.find(':');
    const bool once = option != std::string_view::npos && format.substr(option + 1) == "once";
    if (option != std::string_view::npos && !once) continue;
    format = format.substr(0, option);
    if (!IsPlainName(name)) continue;

    auto state = std::make_unique<CaptureDeviceState>();
    state->info.unique_id = "test:" + std::string(name);
    long a = 0, b = 0;
    char description[256];
    const char* count = once ? " num-buffers=1" : "";
    if (kind == "video" && ParsePair(format, kMaxTestSide, kMaxTestSide, &a, &b)) {
      // A moving ball, so that motion detection has something to find.
      std::snprintf(description, sizeof(description),
                    "videotestsrc is-live=true pattern=ball%s ! "
                    "capsfilter caps=video/x-raw,width=%ld,height=%ld,framerate=30/1",
                    count, a, b);
      state->info.type = CaptureMediaType::kVideo;
      state->info.name = "Test video source " + std::string(name);
      state->first_width = static_cast<i32>(a);
      state->first_height = static_cast<i32>(b);
    } else if (kind == "audio" && ParsePair(format, kMaxTestRate, kMaxTestChannels, &a, &b)) {
      // Floating-point samples, as many sound servers give them, so that the
      // conversion to 16-bit integers is part of what the tests run.
      std::snprintf(description, sizeof(description),
                    "audiotestsrc is-live=true wave=sine freq=440 volume=0.5%s ! "
                    "capsfilter caps=audio/x-raw,format=F32LE,rate=%ld,channels=%ld",
                    count, a, b);
      state->info.type = CaptureMediaType::kAudio;
      state->info.name = "Test audio source " + std::string(name);
    } else {
      continue;
    }
    state->test_pipeline = description;
    sources.push_back(std::move(state));
  }
  return sources;
}

// A key that names the device the same way on every run: the sound server's
// own name for a sound source, the port a camera is plugged into, or the
// device node; the shown name only when the back-end gives nothing better.
std::string StableKey(GstDevice* device, const GstStructure* properties) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name") != nullptr) {
    gchar* internal = nullptr;
    g_object_get(device, "internal-name", &internal, nullptr);
    std::string key = TakeString(internal);
    if (!key.empty()) return key;
  }
  if (properties != nullptr) {
    for (const char* field : {"node.name", "device.bus_path", "device.path", "device.string"}) {
      const gchar* value = gst_structure_get_string(properties, field);
      if (value != nullptr && *value != '\0') return value;
    }
  }
  return TakeString(gst_device_get_display_name(device));
}

// The picture size of the first structure of caps that names one; a range
// counts by its largest value.
void ReadFirstFormat(GstCaps* caps, CaptureDeviceState* state) {
  if (caps == nullptr) return;
  bool any_raw = false, any_jpeg = false;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    if (gst_structure_has_name(s, "video/x-raw")) any_raw = true;
    if (gst_structure_has_name(s, "image/jpeg")) any_jpeg = true;
    if (state->first_width > 0) continue;
    auto dimension = [s](const char* field) -> i32 {
      const GValue* value = gst_structure_get_value(s, field);
      if (value == nullptr) return 0;
      if (G_VALUE_HOLDS_INT(value)) return g_value_get_int(value);
      if (GST_VALUE_HOLDS_INT_RANGE(value)) return gst_value_get_int_range_max(value);
      return 0;
    };
    const i32 w = dimension("width"), h = dimension("height");
    if (w > 0 && h > 0) {
      state->first_width = w;
      state->first_height = h;
    }
  }
  state->needs_jpeg_decoder = !any_raw && any_jpeg;
}

// One listed device as the back-end named it.
std::unique_ptr<CaptureDeviceState> DescribeDevice(GstDevice* device, std::map<std::string, int>& seen) {
  const bool is_video = gst_device_has_classes(device, "Video/Source");
  const bool is_audio = !is_video && gst_device_has_classes(device, "Audio/Source");
  if (!is_video && !is_audio) return nullptr;
  GstStructure* properties = gst_device_get_properties(device);
  const gchar* device_class =
      properties != nullptr ? gst_structure_get_string(properties, "device.class") : nullptr;
  // A sound server's monitor of its own output is not a microphone.
  if (device_class != nullptr && std::strcmp(device_class, "monitor") == 0) {
    gst_structure_free(properties);
    return nullptr;
  }
  const gchar* api =
      properties != nullptr ? gst_structure_get_string(properties, "device.api") : nullptr;
  auto state = std::make_unique<CaptureDeviceState>();
  state->info.type = is_video ? CaptureMediaType::kVideo : CaptureMediaType::kAudio;
  state->info.name = TakeString(gst_device_get_display_name(device));
  std::string id = is_video ? "video:" : "audio:";
  id.append(api != nullptr ? api : "gst").append(":").append(StableKey(device, properties));
  // Two devices that give the same key still get distinct IDs.
  const int count = ++seen[id];
  if (count > 1) id.append("#").append(std::to_string(count));
  state->info.unique_id = std::move(id);
  if (is_video) {
    GstCaps* caps = gst_device_get_caps(device);
    ReadFirstFormat(caps, state.get());
    if (caps != nullptr) gst_caps_unref(caps);
  }
  state->device = GST_DEVICE(gst_object_ref(device));
  if (properties != nullptr) gst_structure_free(properties);
  return state;
}

// A state of its own for a listed device, sharing the back-end's device.
std::unique_ptr<CaptureDeviceState> CopyListed(const CaptureDeviceState& listed) {
  auto state = std::make_unique<CaptureDeviceState>();
  state->info = listed.info;
  if (listed.device != nullptr) state->device = GST_DEVICE(gst_object_ref(listed.device));
  state->test_pipeline = listed.test_pipeline;
  state->first_width = listed.first_width;
  state->first_height = listed.first_height;
  state->needs_jpeg_decoder = listed.needs_jpeg_decoder;
  return state;
}

// Where the device list comes from: the back-ends, or what a test scripts in
// their place. Called with the directory's lock held.
class DeviceLister {
 public:
  virtual ~DeviceLister() = default;
  // False when no device can be listed at all.
  virtual bool Ready() = 0;
  // Whether changes to the devices are reported; without that, no change
  // would ever be heard of.
  virtual bool Watching() const = 0;
  // How many changes were reported so far.
  virtual u64 Changes() const = 0;
  // The devices present now.
  virtual std::vector<std::unique_ptr<CaptureDeviceState>> Probe() = 0;
};

// The back-ends, through one GStreamer device monitor for the process.
class MonitorLister final : public DeviceLister {
 public:
  bool Ready() override {
    if (!EnsureGStreamer()) return false;
    if (m_monitor == nullptr) StartMonitor();
    return true;
  }
  bool Watching() const override { return m_watching; }
  u64 Changes() const override { return m_changes.load(); }

  std::vector<std::unique_ptr<CaptureDeviceState>> Probe() override {
    std::vector<std::unique_ptr<CaptureDeviceState>> listed;
    GList* devices = gst_device_monitor_get_devices(m_monitor);
    std::map<std::string, int> seen;
    for (GList* item = devices; item != nullptr; item = item->next) {
      if (auto state = DescribeDevice(GST_DEVICE(item->data), seen)) listed.push_back(std::move(state));
    }
    g_list_free_full(devices, gst_object_unref);
    return listed;
  }

 private:
  void StartMonitor() {
    m_monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(m_monitor, "Video/Source", nullptr);
    gst_device_monitor_add_filter(m_monitor, "Audio/Source", nullptr);
    GstBus* bus = gst_device_monitor_get_bus(m_monitor);
    gst_bus_set_sync_handler(bus, OnMonitorMessage, this, nullptr);
    gst_object_unref(bus);
    // Back-ends that cannot watch (or fail to start, as a sound back-end
    // without its server) are probed whenever the list is asked for anew.
    m_watching = gst_device_monitor_start(m_monitor) != FALSE;
  }

  // On the back-ends' threads. Nobody pops the monitor's bus: each message
  // is counted when it tells of a change and released here.
  static GstBusSyncReply OnMonitorMessage(GstBus*, GstMessage* message, gpointer data) {
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_DEVICE_ADDED:
      case GST_MESSAGE_DEVICE_REMOVED:
      case GST_MESSAGE_DEVICE_CHANGED:
        ++static_cast<MonitorLister*>(data)->m_changes;
        break;
      default:
        break;
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  GstDeviceMonitor* m_monitor = nullptr;
  bool m_watching = false;
  std::atomic<u64> m_changes{0};  // counted on the back-ends' threads
};

// A test's scripted devices, listed only: they have nothing to open from.
class ScriptedLister final : public DeviceLister {
 public:
  explicit ScriptedLister(ScriptedCaptureDevices& devices) : m_devices(devices) {}
  bool Ready() override { return true; }
  bool Watching() const override { return m_devices.Watching(); }
  u64 Changes() const override { return m_devices.Changes(); }

  std::vector<std::unique_ptr<CaptureDeviceState>> Probe() override {
    std::vector<std::unique_ptr<CaptureDeviceState>> listed;
    for (CaptureDeviceInfo& info : m_devices.Probe()) {
      auto state = std::make_unique<CaptureDeviceState>();
      state->info = std::move(info);
      listed.push_back(std::move(state));
    }
    return listed;
  }

 private:
  ScriptedCaptureDevices& m_devices;
};

// The listed devices, asked for once and asked for again only when the list
// may have changed: a lister that watches its devices reported one added,
// removed or changed, or the caller knows better (the user looks at the
// list, an ID not looked for before is missing). A restart of a camera that
// fell silent, or whose other device is gone for good, thus costs no probe;
// each probe of a sound back-end whose server is not running leaves a pipe
// and a memory file behind. One monitor serves the process.
class DeviceDirectory {
 public:
  static DeviceDirectory& Instance() {
    // Lives as long as the process: the monitor's back-end threads run to the end.
    static DeviceDirectory* directory = new DeviceDirectory();
    return *directory;
  }

  // Copies of the listed devices, in the listing's order; probed anew when
  // fresh, when nothing was probed yet, or when a change was reported since.
  // probed tells whether this look probed.
  std::vector<std::unique_ptr<CaptureDeviceState>> Devices(bool fresh, bool* probed) {
    std::lock_guard<std::mutex> hold(m_lock);
    DeviceLister& lister = Lister();
    if (!lister.Ready()) return {};
    const u64 changes = lister.Changes();
    // Without a watching lister no change would ever be heard of: every
    // look probes.
    *probed = fresh || !m_probed || !lister.Watching() || changes != m_probed_at;
    if (*probed) Probe(lister, changes);
    return CopiesLocked();
  }

  // Copies of the devices as last listed, probed only when never yet.
  std::vector<std::unique_ptr<CaptureDeviceState>> Known() {
    std::lock_guard<std::mutex> hold(m_lock);
    DeviceLister& lister = Lister();
    if (!lister.Ready()) return {};
    if (!m_probed) Probe(lister, lister.Changes());
    return CopiesLocked();
  }

  // Whether IDs missing from the list are worth a probe afresh: only when
  // the list was not probed just now and one of them was not looked for
  // since the last reported change. A device that is gone for good is thus
  // probed for once, not at every restart. All of them count as looked for
  // afterwards.
  bool LookAgainFor(const std::vector<std::string>& missing, bool just_probed) {
    std::lock_guard<std::mutex> hold(m_lock);
    bool unsought = false;
    for (const std::string& id : missing) unsought |= m_sought.insert(id).second;
    return unsought && !just_probed;
  }

  // Puts scripted devices in the back-ends' place (null: the back-ends
  // again); what was known of the devices is forgotten.
  void UseScripted(ScriptedCaptureDevices* scripted) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_scripted = scripted != nullptr ? std::make_unique<ScriptedLister>(*scripted) : nullptr;
    m_probed = false;
    m_probed_at = 0;
    m_listed.clear();
    m_sought.clear();
  }

 private:
  DeviceDirectory() = default;

  DeviceLister& Lister() {
    if (m_scripted != nullptr) return *m_scripted;
    return m_monitor;
  }

  // Lists the devices anew, at the change count changes.
  void Probe(DeviceLister& lister, u64 changes) {
    // Whatever was looked for before a reported change may be there now.
    if (changes != m_probed_at) m_sought.clear();
    m_probed_at = changes;
    m_probed = true;
    m_listed = lister.Probe();
  }

  std::vector<std::unique_ptr<CaptureDeviceState>> CopiesLocked() const {
    std::vector<std::unique_ptr<CaptureDeviceState>> copies;
    for (const auto& listed : m_listed) copies.push_back(CopyListed(*listed));
    return copies;
  }

  std::mutex m_lock;  // guards everything below but the monitor's change count
  MonitorLister m_monitor;
  std::unique_ptr<ScriptedLister> m_scripted;  // in the monitor's place when set
  bool m_probed = false;
  u64 m_probed_at = 0;  // the change count the list was probed at
  std::vector<std::unique_ptr<CaptureDeviceState>> m_listed;
  // IDs found missing since the last reported change.
  std::set<std::string> m_sought;
};

// The devices listed, video sources first, each with its unique ID: the
// back-ends' devices, then the test sources.
std::vector<std::unique_ptr<CaptureDeviceState>> WithTestSources(
    std::vector<std::unique_ptr<CaptureDeviceState>> listed) {
  std::vector<std::unique_ptr<CaptureDeviceState>> video, audio;
  for (auto& state : listed) {
    (state->info.type == CaptureMediaType::kVideo ? video : audio).push_back(std::move(state));
  }
  for (auto& test : TestSources()) {
    (test->info.type == CaptureMediaType::kVideo ? video : audio).push_back(std::move(test));
  }
  for (auto& a : audio) video.push_back(std::move(a));
  return video;
}

// Every device present (the back-ends' probed again when fresh or when they
// may have changed); probed tells whether they were.
std::vector<std::unique_ptr<CaptureDeviceState>> PresentDevices(bool fresh, bool* probed) {
  return WithTestSources(DeviceDirectory::Instance().Devices(fresh, probed));
}

// Takes out of present the device of each ID, in the IDs' order: null for an
// empty ID or one not present (a device is taken once, for the first ID that
// names it). *missing names the IDs not present.
std::vector<std::unique_ptr<CaptureDeviceState>> TakeDevices(
    const std::vector<std::string>& unique_ids, std::vector<std::unique_ptr<CaptureDeviceState>>& present,
    std::vector<std::string>* missing) {
  std::vector<std::unique_ptr<CaptureDeviceState>> taken(unique_ids.size());
  missing->clear();
  for (size_t i = 0; i < unique_ids.size(); ++i) {
    if (unique_ids[i].empty()) continue;
    for (auto& state : present) {
      if (state != nullptr && state->info.unique_id == unique_ids[i]) {
        taken[i] = std::move(state);
        break;
      }
    }
    if (taken[i] == nullptr) missing->push_back(unique_ids[i]);
  }
  return taken;
}

std::vector<CaptureDeviceInfo> Infos(const std::vector<std::unique_ptr<CaptureDeviceState>>& states) {
  std::vector<CaptureDeviceInfo> list;
  for (const auto& state : states) list.push_back(state->info);
  return list;
}

}  // namespace

bool EnsureGStreamer() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    GError* error = nullptr;
    ready = gst_init_check(nullptr, nullptr, &error) != FALSE;
    if (error != nullptr) {
      std::fprintf(stderr, "capture: GStreamer did not start: %s\n", error->message);
      g_error_free(error);
    }
  });
  return ready;
}

CaptureDeviceState::~CaptureDeviceState() {
  if (source != nullptr) {
    // A source still in a session's pipeline is stopped by that pipeline.
    if (GST_OBJECT_PARENT(source) == nullptr) gst_element_set_state(source, GST_STATE_NULL);
    gst_object_unref(source);
  }
  if (device != nullptr) gst_object_unref(device);
}

std::vector<CaptureDeviceInfo> ListCaptureDevices() {
  // The user is choosing a device: the list is asked for afresh.
  bool probed = false;
  return Infos(PresentDevices(true, &probed));
}

std::vector<CaptureDeviceInfo> KnownCaptureDevices() {
  return Infos(WithTestSources(DeviceDirectory::Instance().Known()));
}

std::unique_ptr<CaptureDevice> CaptureDevice::WithUniqueId(const std::string& unique_id) {
  return std::move(WithUniqueIds({unique_id}).front());
}

std::vector<std::unique_ptr<CaptureDevice>> CaptureDevice::WithUniqueIds(
    const std::vector<std::string>& unique_ids) {
  std::vector<std::unique_ptr<CaptureDevice>> found(unique_ids.size());
  bool any = false;
  for (const auto& id : unique_ids) any |= !id.empty();
  if (!any) return found;
  // All IDs share one look at the devices. The list known from before
  // serves unless an ID is not in it that was not looked for already: then
  // the devices may have changed unreported (one plugged in), and the whole
  // look is made again afresh.
  bool probed = false;
  auto present = PresentDevices(false, &probed);
  std::vector<std::string> missing;
  auto taken = TakeDevices(unique_ids, present, &missing);
  if (!missing.empty() && DeviceDirectory::Instance().LookAgainFor(missing, probed)) {
    present = PresentDevices(true, &probed);
    taken = TakeDevices(unique_ids, present, &missing);
  }
  for (size_t i = 0; i < taken.size(); ++i) {
    if (taken[i] != nullptr) found[i].reset(new CaptureDevice(std::move(taken[i])));
  }
  return found;
}

ScriptedCaptureDevices::ScriptedCaptureDevices(bool watching) : m_watching(watching) {
  DeviceDirectory::Instance().UseScripted(this);
}

ScriptedCaptureDevices::~ScriptedCaptureDevices() { DeviceDirectory::Instance().UseScripted(nullptr); }

void ScriptedCaptureDevices::SetDevices(std::vector<CaptureDeviceInfo> devices) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_devices = std::move(devices);
}

void ScriptedCaptureDevices::ReportChange() { ++m_changes; }

int ScriptedCaptureDevices::Probes() const { return m_probes; }

bool ScriptedCaptureDevices::Watching() const { return m_watching; }

u64 ScriptedCaptureDevices::Changes() const { return m_changes; }

std::vector<CaptureDeviceInfo> ScriptedCaptureDevices::Probe() {
  ++m_probes;
  std::lock_guard<std::mutex> hold(m_lock);
  return m_devices;
}

CaptureDevice::CaptureDevice(std::unique_ptr<CaptureDeviceState> state) : p_state(std::move(state)) {}

CaptureDevice::~CaptureDevice() = default;

const CaptureDeviceInfo& CaptureDevice::Info() const { return p_state->info; }

bool CaptureDevice::FirstFormatPixelSize(i32* width, i32* height) const {
  if (p_state->first_width <= 0 || p_state->first_height <= 0) return false;
  *width = p_state->first_width;
  *height = p_state->first_height;
  return true;
}

bool CaptureDevice::Open() {
  if (p_state->source != nullptr) return true;
  if (!EnsureGStreamer()) return false;
  GstElement* source = nullptr;
  if (p_state->device != nullptr) {
    source = gst_device_create_element(p_state->device, nullptr);
  } else if (!p_state->test_pipeline.empty()) {
    GError* error = nullptr;
    source = gst_parse_bin_from_description(p_state->test_pipeline.c_str(), TRUE, &error);
    if (error != nullptr) {
      std::fprintf(stderr, "capture: test source: %s\n", error->message);
      g_error_free(error);
    }
  }
  // No element could be made, or there is nothing to make one from (a
  // scripted device is listed only).
  if (source == nullptr) return false;
  gst_object_ref_sink(source);
  // Readying the element opens the hardware (the device node, the sound
  // server's stream), so a device that is gone or busy fails here.
  if (gst_element_set_state(source, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(source, GST_STATE_NULL);
    gst_object_unref(source);
    return false;
  }
  p_state->source = source;
  return true;
}

bool CaptureDevice::IsOpen() const { return p_state->source != nullptr; }
