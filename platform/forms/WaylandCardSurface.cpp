// The picture's own Wayland subsurface: a buffer in device pixels at the
// scale the compositor announces for it, a viewport in logical pixels, all
// on an event queue of its own on Qt's connection.

#include "platform/forms/WaylandCardSurface.h"

#include <poll.h>
#include <qpa/qplatformnativeinterface.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <QAbstractEventDispatcher>
#include <QGuiApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <set>

#include "fractional-scale-v1-client-protocol.h"
#include "viewporter-client-protocol.h"

namespace nivellum {

namespace {

// The fractional-scale protocol's unit: a scale of 1.5 is sent as 180.
constexpr int kScaleUnit = 120;
// Background kept around the picture: at some fractional logical positions a
// compositor may clip an edge row or column of a subsurface.
constexpr int kMargin = 1;

struct TBuffer {
  TWaylandCardSurface::TState* State = nullptr;  // which keeps the unreleased ones
  wl_buffer* Buffer = nullptr;
  void* Data = nullptr;
  size_t Size = 0;
};

void FreeBuffer(TBuffer* buffer) {
  if (buffer->Buffer != nullptr) wl_buffer_destroy(buffer->Buffer);
  if (buffer->Data != nullptr) munmap(buffer->Data, buffer->Size);
  delete buffer;
}

// A compositor that lacks the protocols lacks them for the whole session:
// asked once, not at every paint.
bool gCompositorLacksProtocols = false;

wl_display* QtDisplay() {
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  if (native == nullptr) return nullptr;
  return static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
}

wl_surface* QtSurface(const QWidget& control) {
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  QWindow* window = control.window()->windowHandle();
  if (native == nullptr || window == nullptr) return nullptr;
  return static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window));
}

}  // namespace

struct TWaylandCardSurface::TState {
  QPointer<QWidget> Control;
  std::function<void()> Changed;
  wl_display* Display = nullptr;
  wl_event_queue* Queue = nullptr;
  wl_display* DisplayWrapper = nullptr;  // the display's requests on our queue
  wl_registry* Registry = nullptr;
  wl_compositor* Compositor = nullptr;
  uint32_t CompositorVersion = 0;
  wl_subcompositor* Subcompositor = nullptr;
  wl_shm* Shm = nullptr;
  wp_viewporter* Viewporter = nullptr;
  wp_fractional_scale_manager_v1* FractionalManager = nullptr;
  wl_surface* Parent = nullptr;
  wl_surface* Surface = nullptr;
  wl_subsurface* Subsurface = nullptr;
  wp_viewport* Viewport = nullptr;
  wp_fractional_scale_v1* Fractional = nullptr;
  wl_callback* Frame = nullptr;
  wl_callback* Sync = nullptr;  // answered once the compositor has had its say on the scale
  std::set<TBuffer*> Buffers;   // attached and not yet released
  std::unique_ptr<QSocketNotifier> Reader;
  QMetaObject::Connection BeforeSleep;

  int Scale120 = 0;       // as announced; 0 until then
  bool Entered = false;   // the surface is on an output
  bool Answered = false;  // the compositor has answered what came before the sync
  uint32_t Drawn = 0;     // the serial of the last picture committed
  uint32_t Done = 0;      // the serial whose frame callback came
  bool Dirty = true;

  QImage Source;   // as given
  QImage Picture;  // as drawn into buffers
  QPoint PictureDevice;
  QPoint ClientOrigin;
  QColor Background;

  // Events read by anyone (Qt reads the same socket) wait in our queue until
  // dispatched here: before the event loop sleeps, and when the socket has
  // something to read.
  void DispatchPending() {
    if (Queue == nullptr) return;
    wl_display_dispatch_queue_pending(Display, Queue);
    wl_display_flush(Display);
  }

  void ReadAndDispatch() {
    if (Queue == nullptr) return;
    while (wl_display_prepare_read_queue(Display, Queue) != 0)
      wl_display_dispatch_queue_pending(Display, Queue);
    wl_display_flush(Display);
    pollfd readable{wl_display_get_fd(Display), POLLIN, 0};
    if (poll(&readable, 1, 0) > 0)
      wl_display_read_events(Display);
    else
      wl_display_cancel_read(Display);
    wl_display_dispatch_queue_pending(Display, Queue);
  }

  ~TState() {
    QObject::disconnect(BeforeSleep);
    Reader.reset();
    if (Frame != nullptr) wl_callback_destroy(Frame);
    if (Sync != nullptr) wl_callback_destroy(Sync);
    if (Fractional != nullptr) wp_fractional_scale_v1_destroy(Fractional);
    if (Viewport != nullptr) wp_viewport_destroy(Viewport);
    if (Subsurface != nullptr) wl_subsurface_destroy(Subsurface);
    if (Surface != nullptr) wl_surface_destroy(Surface);
    for (TBuffer* buffer : Buffers) FreeBuffer(buffer);
    if (FractionalManager != nullptr) wp_fractional_scale_manager_v1_destroy(FractionalManager);
    if (Viewporter != nullptr) wp_viewporter_destroy(Viewporter);
    if (Shm != nullptr) wl_shm_destroy(Shm);
    if (Subcompositor != nullptr) wl_subcompositor_destroy(Subcompositor);
    if (Compositor != nullptr) wl_compositor_destroy(Compositor);
    if (Registry != nullptr) wl_registry_destroy(Registry);
    if (DisplayWrapper != nullptr) wl_proxy_wrapper_destroy(DisplayWrapper);
    if (Display != nullptr) wl_display_flush(Display);
    if (Queue != nullptr) wl_event_queue_destroy(Queue);
  }
};

namespace {

using TState = TWaylandCardSurface::TState;

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  auto* state = static_cast<TState*>(data);
  const auto bind = [&](const wl_interface* wanted, uint32_t highest) {
    return wl_registry_bind(registry, name, wanted, std::min(version, highest));
  };
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    state->CompositorVersion = std::min<uint32_t>(version, 4);
    state->Compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_subcompositor_interface.name) == 0) {
    state->Subcompositor = static_cast<wl_subcompositor*>(bind(&wl_subcompositor_interface, 1));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    state->Shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
  } else if (std::strcmp(interface, wp_viewporter_interface.name) == 0) {
    state->Viewporter = static_cast<wp_viewporter*>(bind(&wp_viewporter_interface, 1));
  } else if (std::strcmp(interface, wp_fractional_scale_manager_v1_interface.name) == 0) {
    state->FractionalManager = static_cast<wp_fractional_scale_manager_v1*>(
        bind(&wp_fractional_scale_manager_v1_interface, 1));
  }
}

void OnGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

void OnEnter(void* data, wl_surface*, wl_output*) {
  static_cast<TState*>(data)->Entered = true;
}

void OnLeave(void*, wl_surface*, wl_output*) {}

const wl_surface_listener kSurfaceListener = {OnEnter, OnLeave};

void OnPreferredScale(void* data, wp_fractional_scale_v1*, uint32_t scale) {
  auto* state = static_cast<TState*>(data);
  if (static_cast<int>(scale) == state->Scale120 || scale == 0) return;
  state->Scale120 = static_cast<int>(scale);
  state->Dirty = true;
  // Laid out again and painted at the new scale from the event loop, never
  // from inside the dispatch.
  if (state->Control && state->Changed)
    QMetaObject::invokeMethod(
        state->Control.data(), [state] { state->Changed(); }, Qt::QueuedConnection);
}

const wp_fractional_scale_v1_listener kFractionalListener = {OnPreferredScale};

void OnBufferRelease(void* data, wl_buffer*) {
  auto* buffer = static_cast<TBuffer*>(data);
  buffer->State->Buffers.erase(buffer);
  FreeBuffer(buffer);
}

const wl_buffer_listener kBufferListener = {OnBufferRelease};

// Only the latest picture's callback is kept, so its end is the latest's.
void OnFrameDone(void* data, wl_callback* callback, uint32_t) {
  auto* state = static_cast<TState*>(data);
  wl_callback_destroy(callback);
  state->Frame = nullptr;
  state->Done = state->Drawn;
  if (state->Control && state->Changed)
    QMetaObject::invokeMethod(
        state->Control.data(), [state] { state->Changed(); }, Qt::QueuedConnection);
}

const wl_callback_listener kFrameListener = {OnFrameDone};

// A compositor names the scale as it makes the fractional-scale object; one
// that has not by the answer to a sync after it leaves the card to Qt until
// it does.
void OnSyncDone(void* data, wl_callback* callback, uint32_t) {
  auto* state = static_cast<TState*>(data);
  wl_callback_destroy(callback);
  state->Sync = nullptr;
  state->Answered = true;
  if (state->Control && state->Changed)
    QMetaObject::invokeMethod(
        state->Control.data(), [state] { state->Changed(); }, Qt::QueuedConnection);
}

const wl_callback_listener kSyncListener = {OnSyncDone};

}  // namespace

TCardSurfaceGeometry CardSurfaceGeometry(QPoint pictureDevice, QSize picture, int scale120) {
  const int unit = scale120;
  // A logical size is a whole number of device pixels only in steps of this.
  const int step = kScaleUnit / std::gcd(unit, kScaleUnit);
  const auto toLogical = [unit](int device) {
    return static_cast<int>(std::floor(device * double{kScaleUnit} / unit));
  };
  const auto toDevice = [unit](int logical) {
    return static_cast<int>(std::floor(logical * static_cast<double>(unit) / kScaleUnit));
  };
  const auto covering = [unit](int device) { return (device * kScaleUnit + unit - 1) / unit; };
  const auto roundUp = [step](int logical) { return (logical + step - 1) / step * step; };

  TCardSurfaceGeometry geometry;
  // The subsurface starts at a whole logical pixel at least a margin before
  // the picture; the picture lies at its own device pixel inside, with at
  // least a margin after it too.
  geometry.Left = toLogical(pictureDevice.x() - kMargin);
  geometry.Top = toLogical(pictureDevice.y() - kMargin);
  geometry.Offset = {pictureDevice.x() - toDevice(geometry.Left),
                     pictureDevice.y() - toDevice(geometry.Top)};
  geometry.LogicalSize = {roundUp(covering(geometry.Offset.x() + picture.width() + kMargin)),
                          roundUp(covering(geometry.Offset.y() + picture.height() + kMargin))};
  geometry.BufferSize = {geometry.LogicalSize.width() * unit / kScaleUnit,
                         geometry.LogicalSize.height() * unit / kScaleUnit};
  return geometry;
}

bool TWaylandCardSurface::Possible() {
  return QGuiApplication::platformName().startsWith(QLatin1String("wayland")) &&
         !gCompositorLacksProtocols;
}

std::unique_ptr<TWaylandCardSurface> TWaylandCardSurface::Attach(QWidget& control,
                                                                 std::function<void()> changed) {
  if (!Possible()) return nullptr;
  wl_display* display = QtDisplay();
  wl_surface* parent = QtSurface(control);
  if (display == nullptr || parent == nullptr) return nullptr;

  auto state = std::make_unique<TState>();
  state->Control = &control;
  state->Changed = std::move(changed);
  state->Display = display;
  state->Parent = parent;
  state->Queue = wl_display_create_queue(display);
  state->DisplayWrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(state->DisplayWrapper), state->Queue);
  state->Registry = wl_display_get_registry(state->DisplayWrapper);
  wl_registry_add_listener(state->Registry, &kRegistryListener, state.get());
  if (wl_display_roundtrip_queue(display, state->Queue) < 0) return nullptr;
  if (state->Compositor == nullptr || state->Subcompositor == nullptr || state->Shm == nullptr ||
      state->Viewporter == nullptr || state->FractionalManager == nullptr) {
    gCompositorLacksProtocols = true;
    return nullptr;
  }

  state->Surface = wl_compositor_create_surface(state->Compositor);
  wl_surface_add_listener(state->Surface, &kSurfaceListener, state.get());
  // The picture takes no input: clicks and the pointer stay Qt's.
  wl_region* none = wl_compositor_create_region(state->Compositor);
  wl_surface_set_input_region(state->Surface, none);
  wl_region_destroy(none);
  state->Subsurface = wl_subcompositor_get_subsurface(state->Subcompositor, state->Surface, parent);
  // New pictures show when drawn, not only at Qt's next commit.
  wl_subsurface_set_desync(state->Subsurface);
  state->Viewport = wp_viewporter_get_viewport(state->Viewporter, state->Surface);
  state->Fractional =
      wp_fractional_scale_manager_v1_get_fractional_scale(state->FractionalManager, state->Surface);
  wp_fractional_scale_v1_add_listener(state->Fractional, &kFractionalListener, state.get());
  state->Sync = wl_display_sync(state->DisplayWrapper);
  wl_callback_add_listener(state->Sync, &kSyncListener, state.get());
  wl_display_flush(display);

  TState* raw = state.get();
  state->Reader =
      std::make_unique<QSocketNotifier>(wl_display_get_fd(display), QSocketNotifier::Read);
  QObject::connect(state->Reader.get(), &QSocketNotifier::activated,
                   [raw] { raw->ReadAndDispatch(); });
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
    state->BeforeSleep = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                                          [raw] { raw->DispatchPending(); });
  return std::unique_ptr<TWaylandCardSurface>(new TWaylandCardSurface(std::move(state)));
}

TWaylandCardSurface::TWaylandCardSurface(std::unique_ptr<TState> state)
    : FState(std::move(state)) {}

TWaylandCardSurface::~TWaylandCardSurface() = default;

double TWaylandCardSurface::Scale() const {
  return FState->Scale120 / static_cast<double>(kScaleUnit);
}

bool TWaylandCardSurface::AttachedTo(const QWidget& control) const {
  return QtSurface(control) == FState->Parent;
}

bool TWaylandCardSurface::Settling() const {
  if (FState->Scale120 > 0) return !Presented();
  return !FState->Answered;
}

bool TWaylandCardSurface::Presented() const {
  return FState->Entered && FState->Drawn != 0 && FState->Done == FState->Drawn;
}

void TWaylandCardSurface::Show(const QImage& picture, QPoint pictureDevice, QPoint clientOrigin,
                               QColor background) {
  TState& s = *FState;
  // Each paint brings the picture anew: drawn again only when its pixels
  // differ, or every frame callback would ask for the next frame.
  if (picture != s.Source) {
    s.Source = picture;
    s.Picture = picture.convertToFormat(QImage::Format_RGB32);
    s.Dirty = true;
  }
  if (pictureDevice != s.PictureDevice || clientOrigin != s.ClientOrigin ||
      background != s.Background) {
    s.PictureDevice = pictureDevice;
    s.ClientOrigin = clientOrigin;
    s.Background = background;
    s.Dirty = true;
  }
  if (s.Dirty) Redraw();
}

void TWaylandCardSurface::Redraw() {
  TState& s = *FState;
  if (s.Scale120 <= 0 || s.Picture.isNull()) return;
  s.Dirty = false;
  const TCardSurfaceGeometry geometry =
      CardSurfaceGeometry(s.PictureDevice, s.Picture.size(), s.Scale120);
  const int left = geometry.Left, top = geometry.Top;
  const int offsetX = geometry.Offset.x(), offsetY = geometry.Offset.y();
  const int logicalWidth = geometry.LogicalSize.width();
  const int logicalHeight = geometry.LogicalSize.height();
  const int width = geometry.BufferSize.width();
  const int height = geometry.BufferSize.height();
  const int stride = width * 4;
  const size_t size = static_cast<size_t>(stride) * height;

  const int fd = memfd_create("nivellum-card", MFD_CLOEXEC);
  if (fd < 0) return;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return;
  }
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    close(fd);
    return;
  }
  auto* pixels = static_cast<uint32_t*>(data);
  const uint32_t fill = 0xFF000000u | (static_cast<uint32_t>(s.Background.red()) << 16) |
                        (static_cast<uint32_t>(s.Background.green()) << 8) |
                        static_cast<uint32_t>(s.Background.blue());
  std::fill(pixels, pixels + static_cast<size_t>(width) * height, fill);
  for (int y = 0; y < s.Picture.height() && offsetY + y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(s.Picture.constScanLine(y));
    uint32_t* out = pixels + static_cast<size_t>(offsetY + y) * width + offsetX;
    const int count = std::min(s.Picture.width(), width - offsetX);
    for (int x = 0; x < count; ++x) out[x] = row[x] | 0xFF000000u;
  }
  wl_shm_pool* pool = wl_shm_create_pool(s.Shm, fd, static_cast<int32_t>(size));
  auto* buffer = new TBuffer{
      &s, wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888), data,
      size};
  wl_shm_pool_destroy(pool);
  close(fd);
  s.Buffers.insert(buffer);
  wl_buffer_add_listener(buffer->Buffer, &kBufferListener, buffer);

  // Placed in the parent's coordinates, which start at its frame (client-side
  // decorations), and taken at the parent's next commit.
  wl_subsurface_set_position(s.Subsurface, s.ClientOrigin.x() + left, s.ClientOrigin.y() + top);
  wp_viewport_set_destination(s.Viewport, logicalWidth, logicalHeight);
  wl_surface_attach(s.Surface, buffer->Buffer, 0, 0);
  if (s.CompositorVersion >= 4)
    wl_surface_damage_buffer(s.Surface, 0, 0, width, height);
  else
    wl_surface_damage(s.Surface, 0, 0, logicalWidth, logicalHeight);
  if (s.Frame != nullptr) wl_callback_destroy(s.Frame);
  s.Frame = wl_surface_frame(s.Surface);
  ++s.Drawn;
  wl_callback_add_listener(s.Frame, &kFrameListener, &s);
  wl_surface_commit(s.Surface);
  wl_display_flush(s.Display);
}

}  // namespace nivellum
