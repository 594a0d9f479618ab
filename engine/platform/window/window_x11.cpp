/*
 * Shows velio's windows on an X server, giving each thread that needs the server its own display
 * connection joined to its queue's epoll descriptor. Input flows from x11_pump through
 * handle_event, which reduces an X event to an X11Event, to translate_for, which runs
 * x11_translate over it, and to carry_out, which posts the messages or grabs the pointer. The
 * other way, the x11_window_* calls turn changes of the window records into X requests. A
 * connection belongs to its thread, while the per-window X records are under the system's `lock`,
 * which is let go before a message is sent because window procedures call back in. Failed requests
 * show in a process-wide count, a lost server in the connection's io_error.
 */
#include "engine/platform/window/window_x11.h"

// velio's headers come before Xlib's, whose macros (None, Status, Bool)
// would otherwise rewrite their names.
#include "engine/platform/clock/clock.h"
#include "engine/platform/status.h"
#include "engine/platform/window/window_headless.h"
#include "engine/platform/window/x11_translate.h"
#include "engine/platform/window/window_x11_internal.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace media::platform {

namespace {

using Guard = std::unique_lock<std::mutex>;

constexpr uint32_t kCharStash = 64;  // key-downs whose characters wait for TranslateMessage
// UTF-16 units kept for one key press. It is also the capacity given to x11_translate_chars, so
// its count fits the copy into a CharStash.
constexpr uint32_t kCharUnits = 8;
// Asked geometries remembered per window, so that on_configure can tell a late echo from a change
// made by the server; placed_next runs modulo this.
constexpr uint32_t kPlacedRing = 8;
// Bytes accepted from a selection; the buffer holds one more for the terminating NUL.
constexpr uint32_t kClipboardBytes = 65536;
// One budget for a whole transfer: the wait for the first answer and the waits for later chunks
// share a single deadline.
constexpr uint32_t kClipboardWaitMs = 500;
constexpr uint32_t kPumpLimit = 512;  // events read per Get/PeekMessage, so a flood cannot pin a thread
constexpr uint32_t kPreeditMax = kWindowImeMaxUnits;  // code points of one composition

}  // namespace

// Xlib's error handler is process-wide: it records, and callers compare
// the count around a synced request to learn whether it failed.
std::atomic<uint64_t> g_x11_errors{0};

namespace {

// Takes the place of Xlib's default handler, which would end the process on a request such as one
// naming a window that is already gone. Xlib ignores the returned value.
int on_x_error(Display*, XErrorEvent*) {
  g_x11_errors.fetch_add(1, std::memory_order_release);
  return 0;
}

// After this returns, Xlib runs the display's exit handler. The default one ends the process, so a
// connection that must outlive its server needs x11_watch_io too.
int on_io_error(Display*) { return 0; }

// Returning from the exit handler leaves the display marked as failed
// instead of ending the process; the owner notices the flag after the call.
void on_io_exit(Display*, void* flag) { static_cast<std::atomic<uint8_t>*>(flag)->store(1, std::memory_order_release); }

}  // namespace

// XInitThreads has to come before other Xlib calls, which is why x11_backend_create runs this
// ahead of its first XOpenDisplay. It is needed because x11_window_show and x11_window_place use
// the owner's display from whatever thread calls them, and Xlib then locks the display itself.
void x11_install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

// The flag's address is handed to Xlib and written whenever the socket fails, so it must live as
// long as the display. It is cleared before the handler is set, so a failure after that is not
// wiped out.
void x11_watch_io(Display* display, std::atomic<uint8_t>* failed) {
  failed->store(0, std::memory_order_relaxed);
  XSetIOErrorExitHandler(display, on_io_exit, failed);
}

namespace {

// Positions shared by kAtomNames and X11Connection::atoms. XInternAtoms fills the atoms by
// position, so a new entry needs its name at the same place in the table, before kAtomCount.
enum AtomIndex : uint32_t {
  kAtomProtocols = 0,
  kAtomDelete,
  kAtomClipboard,
  kAtomUtf8,
  kAtomSelection,
  kAtomIncr,
  kAtomNetName,
  kAtomMotifHints,
  kAtomCount
};
const char* const kAtomNames[kAtomCount] = {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "CLIPBOARD", "UTF8_STRING",
                                            "VELIO_SELECTION", "INCR", "_NET_WM_NAME", "_MOTIF_WM_HINTS"};

// The text of one key press. It is looked up when the press is read, because the input method
// works on the event itself, but posted only when the key-down message reaches
// x11_translate_message.
struct CharStash {
  // Travels in WindowMsg::reserved and is compared there, so a slot reused by a later press is not
  // mistaken for this one. 0 is never given out, as it marks a message without characters.
  uint32_t sequence;
  uint8_t count;
  // Nonzero when the characters go out as WM_SYSCHAR instead of WM_CHAR.
  uint8_t system;
  uint16_t units[kCharUnits];
};

}  // namespace

// One thread's connection. Written by that thread only, except `io_error`
// (the exit handler, on that thread too) and the close at queue release.
struct X11Connection {
  // Null until the thread first needs the server and again after close_connection; the other
  // fields mean something only while it is set.
  Display* display;
  int fd;
  // The raw signal of a lost server, which can rise inside an Xlib call and is therefore read
  // after such calls.
  std::atomic<uint8_t> io_error;
  // Set by lose_connection once the loss has been handled. From then on thread_connection answers
  // null until the queue slot is released.
  uint8_t dead;
  int screen;
  Window root;
  // A window that is never mapped. It receives the clipboard's answer and the property changes of
  // a chunked transfer.
  Window clip_window;
  Visual* visual;
  Colormap colormap;
  Atom atoms[kAtomCount];
  XIM im;
  uint8_t preedit_callbacks;  // the input method offers XIMPreeditCallbacks | XIMStatusNothing
  uint8_t randr;
  // The server assigns extension event numbers at run time, so handle_event compares against this
  // base plus the event's offset instead of using a case label.
  int randr_event_base;
  // Indexed by X keycode, not by virtual key. A press of a key already marked down is an
  // auto-repeat.
  uint8_t keys_down[256];
  CharStash chars[kCharStash];
  uint32_t char_sequence;
};

// Where an input context's pre-edit callbacks post (stable: one per slot).
struct X11Preedit {
  WindowSystem* system;
  uint32_t slot;
  uint32_t queue;
  // Code points in use in `text`, at most kPreeditMax.
  uint32_t length;
  uint32_t text[kPreeditMax];  // the composition as code points (the callbacks count characters)
};

// A velio window's X side. Under the system's `lock`.
struct X11WindowRecord {
  // 0 when there is no server window or the server has already dropped it; requests for the window
  // are skipped then.
  Window xid;
  Window parent_xid;
  // Decides how on_configure reads coordinates: children of a host's window stay relative to the
  // host, the others are translated to the root.
  uint8_t foreign_parent;
  uint8_t mapped;
  // Focus asked for by x11_window_show, held back until MapNotify, because the server answers
  // XSetInputFocus on a window that is not viewable with BadMatch.
  uint8_t activate_on_map;
  XIC ic;
  X11TranslateState state;
  WindowRect placed[kPlacedRing];  // geometries asked of the server, newest at placed_next - 1
  // The entry to overwrite next, kept in 0..kPlacedRing - 1.
  uint32_t placed_next;
};

// The tables run parallel to WindowSystem's: `conns` is indexed by queue slot, `windows` and
// `preedits` by window slot. A slot index found there is used here unchanged.
struct X11Backend {
  X11Connection conns[kWindowMaxQueues];
  X11WindowRecord windows[kWindowMaxWindows];
  X11Preedit preedits[kWindowMaxWindows];  // owner thread only (inside XFilterEvent)
  // Guards the buffer below for a whole transfer. It is taken before the system's `lock`
  // (wake_for_buffered takes that one while this is held), so code that holds `lock` must not take
  // this.
  std::mutex clipboard_lock;
  char clipboard[kClipboardBytes + 1];
  // The DPI last read from the server's resources, under the system's `lock`; on_dpi_change
  // compares with it to find out whether anything changed.
  uint32_t dpi;
};

namespace {

// Generation 3 in slot 4 gives (3 << 8) | 5 = 0x305. The generation is read from the record, so
// `lock` must be held.
WindowHandle handle_of(WindowSystem* s, uint32_t slot) {
  return (WindowHandle(s->windows[slot].generation) << 8) | WindowHandle(slot + 1);
}

// Undoes handle_of: 0x305 gives slot 4. It is meant for velio's own handles only; 0 wraps to
// 0xFFFFFFFF, and the low byte of a foreign handle is part of an X id.
uint32_t slot_of(WindowHandle w) { return uint32_t((w & 0xFF) - 1); }

Window foreign_xid(WindowHandle w) { return Window(w & 0x7FFFFFFFu); }

// Xft.dpi from the RESOURCE_MANAGER string ("Xft.dpi:\t144" or "144.0"), 96 without it.
uint32_t read_dpi(Display* d) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  uint32_t dpi = 96;
  // The length is counted in 32-bit units, so 65536 / 4 covers 64 KiB. Xlib puts a zero byte after
  // the data it returns, which lets the string functions below run over it.
  if (XGetWindowProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, 0, 65536 / 4, False, XA_STRING, &type,
                         &format, &n, &after, &data) == Success &&
      data != nullptr) {
    const char* text = reinterpret_cast<const char*>(data);
    for (const char* p = text; p != nullptr && *p != 0;) {
      // `p` stands at the start of a line each time, so the name matches only there and not inside
      // another resource's value.
      if (std::strncmp(p, "Xft.dpi:", 8) == 0) {
        const double value = std::strtod(p + 8, nullptr);
        // A value outside 48..960 leaves the DPI as it was. Adding 0.5 rounds to the nearest whole
        // number, so 143.6 becomes 144.
        if (value >= 48 && value <= 960) dpi = uint32_t(value + 0.5);
      }
      p = std::strchr(p, '\n');
      if (p != nullptr) ++p;
    }
  }
  if (data != nullptr) XFree(data);
  return dpi;
}

// The monitors of the server's RandR CRTCs into the system (under `lock`).
void read_monitors_locked(WindowSystem* s, Display* d, uint32_t dpi) {
  WindowMonitor found[kWindowMaxMonitors];
  uint32_t count = 0;
  const Window root = DefaultRootWindow(d);
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(d, &event_base, &error_base)) {
    // The Current variant returns what the server already knows; the plain one may probe the
    // hardware for new monitors, which is slow, and this runs with the system's lock held.
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    if (res != nullptr) {
      const RROutput primary = XRRGetOutputPrimary(d, root);
      for (int i = 0; i < res->ncrtc && count < kWindowMaxMonitors; ++i) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, res->crtcs[i]);
        if (crtc == nullptr) continue;
        // A CRTC without a mode drives no monitor.
        if (crtc->mode != None && crtc->width > 0 && crtc->height > 0) {
          WindowMonitor& m = found[count++];
          m.rect = WindowRect{crtc->x, crtc->y, int32_t(crtc->x + int32_t(crtc->width)),
                              int32_t(crtc->y + int32_t(crtc->height))};
          m.work = m.rect;
          m.dpi = dpi;
          m.refresh_numerator = 60;  // a mode without timings (Xvfb's) gets the usual period
          m.refresh_denominator = 1;
          for (int j = 0; j < res->nmode; ++j) {
            const XRRModeInfo& mode = res->modes[j];
            if (mode.id != crtc->mode || mode.dotClock == 0 || mode.hTotal == 0 || mode.vTotal == 0) continue;
            // The refresh rate is the pixel clock over the pixels of a full frame, blanking
            // included, and stays a fraction: 148500000 / (2200 * 1125) = 148500000 / 2475000,
            // which is 60 Hz.
            uint64_t num = mode.dotClock, den = uint64_t(mode.hTotal) * mode.vTotal;
            // Both halves shrink together until they fit the 32-bit fields, so the ratio holds up
            // to rounding.
            while (num > 0xFFFFFFFFull || den > 0xFFFFFFFFull) {
              num >>= 1;
              den >>= 1;
            }
            if (num != 0 && den != 0) {
              m.refresh_numerator = uint32_t(num);
              m.refresh_denominator = uint32_t(den);
            }
          }
          m.primary = 0;
          // Outputs that mirror each other share a CRTC, so one primary output among them is
          // enough.
          for (int o = 0; o < crtc->noutput; ++o) m.primary |= crtc->outputs[o] == primary;
        }
        XRRFreeCrtcInfo(crtc);
      }
      XRRFreeScreenResources(res);
    }
  }
  // Without RandR or an active CRTC the whole screen counts as one monitor, so the system has at
  // least one.
  if (count == 0) {
    WindowMonitor& m = found[count++];
    m.rect = WindowRect{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    m.work = m.rect;
    m.dpi = dpi;
    m.refresh_numerator = 60;
    m.refresh_denominator = 1;
    m.primary = 1;
  }
  // The primary monitor goes first, as Win32 lists it.
  uint32_t first = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (found[i].primary) {
      first = i;
      break;
    }
  }
  // When no monitor was marked primary, `first` is 0 and the swap changes nothing; entry 0 then
  // becomes the primary. Exactly one flag is left set after this block.
  const WindowMonitor swap = found[0];
  found[0] = found[first];
  found[first] = swap;
  found[0].primary = 1;
  for (uint32_t i = 1; i < count; ++i) found[i].primary = 0;
  for (uint32_t i = 0; i < count; ++i) s->monitors[i] = found[i];
  s->monitor_count = count;
}

// False when the server has no 24-bit TrueColor visual. x11_backend_create then refuses the
// server, since x11_window_create asks for depth 24.
bool find_visual(Display* d, int screen, Visual** visual) {
  // The screen's own visual when it is 24-bit TrueColor: windows then share
  // the root's colormap and the server's plain drawing paths.
  Visual* own = DefaultVisual(d, screen);
  if (DefaultDepth(d, screen) == 24 && own->c_class == TrueColor) {
    *visual = own;
    return true;
  }
  XVisualInfo info;
  if (!XMatchVisualInfo(d, screen, 24, TrueColor, &info)) return false;
  *visual = info.visual;
  return true;
}

// Null stands for a full queue table. A non-null record may still be unopened, so callers also
// test `display`.
X11Connection* connection_of_queue(WindowSystem* s, uint32_t qi) {
  return qi < kWindowMaxQueues ? &s->x11->conns[qi] : nullptr;
}

// Returns the record to its unopened state, so the next thread that gets this queue slot can
// connect anew. The input method goes before the display it was opened on, and closing the display
// makes the server destroy windows still left on it.
void close_connection(X11Connection* c) {
  if (c->display == nullptr) return;
  if (!c->dead && c->io_error.load(std::memory_order_acquire) == 0) {
    if (c->im != nullptr) XCloseIM(c->im);
    XCloseDisplay(c->display);
  }
  // A failed display is left unclosed: its requests would only meet the
  // broken socket, and closing it runs Xlib's exit path again.
  c->display = nullptr;
  c->im = nullptr;
  c->fd = -1;
  c->dead = 0;
  c->io_error.store(0, std::memory_order_relaxed);
}

// The calling thread's connection, opened on first use and joined to its
// queue's wait handle. Null when the server cannot be reached.
X11Connection* thread_connection(WindowSystem* s, uint32_t* queue) {
  uint32_t qi = kWindowMaxQueues;
  int32_t poll_fd = -1;
  {
    // Only the queue lookup needs the lock. Opening the connection below takes round trips to the
    // server, which would hold up the other threads.
    Guard g(s->lock);
    qi = window_current_queue_locked(s);
    if (qi >= kWindowMaxQueues) return nullptr;
    poll_fd = s->queues[qi].poll_fd;
  }
  if (queue != nullptr) *queue = qi;
  X11Connection* c = &s->x11->conns[qi];
  // A dead connection is not opened again; the thread goes without one until its queue slot is
  // released.
  if (c->display != nullptr) return c->dead ? nullptr : c;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return nullptr;
  // Set before the first request, so that a server lost during the set-up below is flagged too.
  x11_watch_io(d, &c->io_error);
  c->display = d;
  c->fd = ConnectionNumber(d);
  c->dead = 0;
  c->screen = DefaultScreen(d);
  c->root = RootWindow(d, c->screen);
  XInternAtoms(d, const_cast<char**>(kAtomNames), kAtomCount, False, c->atoms);
  Bool detectable = False;
  // By default the server reports a held key as release and press pairs. With this only the
  // presses repeat, so keys_down stays set and handle_event can recognise the repeat.
  XkbSetDetectableAutoRepeat(d, True, &detectable);
  int error_base = 0;
  c->randr = XRRQueryExtension(d, &c->randr_event_base, &error_base) ? 1 : 0;
  if (c->randr) XRRSelectInput(d, c->root, RRScreenChangeNotifyMask);
  // Desktop settings rewrite RESOURCE_MANAGER on the root window; its PropertyNotify is what leads
  // to on_dpi_change.
  XSelectInput(d, c->root, PropertyChangeMask);
  c->visual = nullptr;
  if (!find_visual(d, c->screen, &c->visual)) c->visual = DefaultVisual(d, c->screen);
  // A window's colormap must belong to its visual, or the server refuses the window with BadMatch.
  // The default colormap therefore serves only the default visual.
  c->colormap = c->visual == DefaultVisual(d, c->screen) ? DefaultColormap(d, c->screen)
                                                         : XCreateColormap(d, c->root, c->visual, AllocNone);
  XSetWindowAttributes a{};
  a.event_mask = PropertyChangeMask;
  // PropertyChangeMask is selected for the chunks of a large clipboard text. SelectionNotify needs
  // no mask, as it is sent straight to the requesting window.
  c->clip_window = XCreateWindow(d, c->root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &a);
  // Characters and Compose come through XIM; without a configured input
  // method the built-in one ("@im=none") still composes.
  XSetLocaleModifiers(std::getenv("XMODIFIERS") != nullptr ? "" : "@im=none");
  // May stay null; windows then have no input context and record_chars falls back to
  // XLookupString.
  c->im = XOpenIM(d, nullptr, nullptr, nullptr);
  c->preedit_callbacks = 0;
  if (c->im != nullptr) {
    XIMStyles* styles = nullptr;
    // XGetIMValues answers null on success, otherwise the name of the first argument it could not
    // obtain.
    if (XGetIMValues(c->im, XNQueryInputStyle, &styles, nullptr) == nullptr && styles != nullptr) {
      for (unsigned i = 0; i < styles->count_styles; ++i) {
        if (styles->supported_styles[i] == (XIMPreeditCallbacks | XIMStatusNothing)) c->preedit_callbacks = 1;
      }
      XFree(styles);
    }
  }
  std::memset(c->keys_down, 0, sizeof c->keys_down);
  std::memset(c->chars, 0, sizeof c->chars);
  c->char_sequence = 0;
  XFlush(d);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = c->fd;
  // Level-triggered: the wait handle stays ready while the socket holds unread bytes. It cannot
  // see events that Xlib has already moved into its own buffer; wake_for_buffered covers those.
  epoll_ctl(poll_fd, EPOLL_CTL_ADD, c->fd, &ev);
  return c;
}

// Flags of 0 mark real input, as opposed to a test's injected messages. `lock` must be held.
QueueEntry post_entry(WindowSystem* s, WindowHandle w, uint32_t message, uint64_t wparam, int64_t lparam) {
  return window_message_entry_locked(s, w, message, wparam, lparam, 0);
}

// The lost server: the thread's windows close, later creations fail.
void lose_connection(WindowSystem* s, uint32_t qi, X11Connection* c) {
  // Runs its work once per connection, from x11_pump on the owning thread.
  if (c->dead) return;
  c->dead = 1;
  Guard g(s->lock);
  // A socket that has hung up stays ready for ever, so leaving it in the epoll set would end each
  // wait of the thread at once.
  epoll_ctl(s->queues[qi].poll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
  s->faults.display_dropped = 1;
  for (uint32_t i = 0; i < kWindowMaxWindows; ++i) {
    WindowRecord& r = s->windows[i];
    if (!r.used || r.queue != qi) continue;
    s->x11->windows[i].xid = 0;  // nothing more is asked of the server for it
    s->x11->windows[i].ic = nullptr;
    // Top-level windows and children of a host's window close; a child of
    // one of ours goes with its parent.
    if (!r.destroying && (r.parent == 0 || window_is_foreign(r.parent))) {
      // Posted, not sent: the lock is held here, and the window should close in its procedure's
      // normal course.
      window_queue_push_locked(s, qi, post_entry(s, handle_of(s, i), kWmClose, 0, 0));
    }
  }
}

// What ask_proc needs to reach the window; x11_translate passes it through as an opaque pointer.
struct AskContext {
  WindowSystem* system;
  WindowHandle window;
};

// Lets x11_translate question the window in the middle of a translation and use the answer. The
// window procedure runs inside this call and may do anything, even destroy the window, so
// translate_for calls without the lock and checks the handle again afterwards.
int64_t ask_proc(void* context, uint32_t message, uint64_t wparam, int64_t lparam) {
  auto* a = static_cast<AskContext*>(context);
  return window_send(a->system, a->window, message, wparam, lparam, nullptr);
}

// Looks up the text of a key press and stores it in the ring. The result is the number that ties
// the key-down message to its text, or 0 when the key typed nothing.
uint64_t record_chars(X11Connection* c, XIC ic, XKeyEvent* key, const uint32_t keysyms[kX11MaxKeysyms]) {
  char text[64];
  int n = 0;
  KeySym keysym = NoSymbol;
  if (ic != nullptr) {
    Status status = 0;
    n = Xutf8LookupString(ic, key, text, int(sizeof text), &keysym, &status);
    // The length counts only when the status says text was written. On XBufferOverflow it is the
    // size that would have been needed, and reading that many bytes would run past `text`.
    if (status != XLookupChars && status != XLookupBoth) n = 0;
  } else {
    n = XLookupString(key, text, int(sizeof text), &keysym, nullptr);
  }
  if (n <= 0) return 0;
  uint16_t units[kCharUnits];
  bool system = false;
  const uint32_t count = x11_translate_chars(text, uint32_t(n), keysyms, key->state, units, kCharUnits, &system);
  if (count == 0) return 0;
  uint32_t sequence = ++c->char_sequence;
  // The counter wraps after 2^32 presses, and 0 is reserved for "no characters".
  if (sequence == 0) sequence = ++c->char_sequence;
  // Press 70 lands in slot 70 % 64 = 6 and replaces press 6; the stored number lets a late reader
  // notice.
  CharStash& stash = c->chars[sequence % kCharStash];
  stash.sequence = sequence;
  stash.count = uint8_t(count);
  stash.system = system;
  std::memcpy(stash.units, units, count * sizeof(uint16_t));
  return sequence;
}

// A loss clears the focus only while `w` still holds it, so a late report about the old window
// cannot wipe out a focus already given to another.
void set_focus_locked(WindowSystem* s, uint32_t qi, WindowHandle w, bool focused) {
  WindowQueue& q = s->queues[qi];
  if (focused) {
    q.focus = w;
  } else if (q.focus == w) {
    q.focus = 0;
  }
}

// Carries out the table's answer for window `w` (slot `slot`).
void carry_out(WindowSystem* s, uint32_t qi, X11Connection* c, uint32_t slot, WindowHandle w, const X11Translated& out,
               uint32_t chars) {
  // The answers are carried out in the table's order, so messages reach the queue as x11_translate
  // listed them. The lock is taken anew for each step and not held across the pointer requests.
  for (uint32_t i = 0; i < out.count; ++i) {
    const X11OutMessage& m = out.out[i];
    if (m.kind == X11OutKind::Post) {
      Guard g(s->lock);
      QueueEntry e = post_entry(s, w, m.message, m.wparam, m.lparam);
      // The stash number rides along in `reserved` until x11_translate_message picks it up; other
      // messages keep the field as post_entry made it.
      if ((m.message == kWmKeyDown || m.message == kWmSysKeyDown) && chars != 0) e.msg.reserved = chars;
      // The queue's focus changes as the message is queued, before the window's procedure has seen
      // it.
      if (m.message == kWmSetFocus) set_focus_locked(s, qi, w, true);
      if (m.message == kWmKillFocus) set_focus_locked(s, qi, w, false);
      window_queue_push_locked(s, qi, e);
    } else if (m.kind == X11OutKind::GrabPointer || m.kind == X11OutKind::UngrabPointer) {
      Window xid = 0;
      {
        Guard g(s->lock);
        xid = s->x11->windows[slot].xid;
      }
      if (xid == 0) continue;
      if (m.kind == X11OutKind::GrabPointer) {
        // With owner_events False, pointer events are reported relative to this window wherever
        // the pointer is, which is how a Win32 capture behaves.
        XGrabPointer(c->display, xid, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                     GrabModeAsync, None, None, CurrentTime);
      } else {
        XUngrabPointer(c->display, CurrentTime);
      }
      XFlush(c->display);
    }
  }
}

// Works on a copy of the window's state: copy under the lock, translate without it, write back
// under it, then carry out the answers. The lock cannot be held across x11_translate because
// ask_proc sends messages, and window_send uses the same non-recursive lock.
void translate_for(WindowSystem* s, uint32_t qi, X11Connection* c, uint32_t slot, const X11Event& e, uint32_t chars) {
  WindowHandle w = 0;
  X11TranslateState state{};
  {
    Guard g(s->lock);
    if (!s->windows[slot].used) return;
    w = handle_of(s, slot);
    state = s->x11->windows[slot].state;
    state.tracking_leave = s->windows[slot].tracking_leave;
  }
  AskContext ask{s, w};
  X11Translated out{};
  x11_translate(e, &state, ask_proc, &ask, &out);
  {
    Guard g(s->lock);
    // The procedure may have destroyed the window during the translation, and a new one may
    // already sit in the slot. The generation in the handle tells them apart; the event is dropped
    // then.
    if (!s->windows[slot].used || handle_of(s, slot) != w) return;
    X11TranslateState& kept = s->x11->windows[slot].state;
    kept.focused = state.focused;
    kept.width = state.width;
    kept.height = state.height;
    s->windows[slot].tracking_leave = state.tracking_leave;
  }
  // A click that gives focus in Win32 takes the X keyboard focus too.
  for (uint32_t i = 0; i < out.count; ++i) {
    if (out.out[i].message == kWmSetFocus && e.type == kX11ButtonPress) {
      Window xid = 0;
      {
        Guard g(s->lock);
        xid = s->x11->windows[slot].xid;
      }
      if (xid != 0) XSetInputFocus(c->display, xid, RevertToParent, CurrentTime);
    }
  }
  carry_out(s, qi, c, slot, w, out, chars);
}

// A server-side change of the window's geometry: the record follows, WM_MOVE
// is sent and the table reports the size. Echoes of what velio asked are
// recognised by the ring of asked geometries and change nothing.
void on_configure(WindowSystem* s, uint32_t qi, X11Connection* c, uint32_t slot, const XConfigureEvent& ev) {
  WindowRect now{0, 0, 0, 0};
  Window xid = 0;
  bool foreign_parent = false;
  {
    Guard g(s->lock);
    xid = s->x11->windows[slot].xid;
    foreign_parent = s->x11->windows[slot].foreign_parent != 0;
  }
  if (xid == 0) return;
  int32_t x = ev.x, y = ev.y;
  // The event's position is relative to the X parent, which may be a window manager's frame or
  // another velio window, while the record wants screen coordinates. Under a foreign parent the
  // position is kept as it comes, matching x11_window_create, which adds no offset there.
  if (!foreign_parent) {
    Window child = 0;
    int rx = 0, ry = 0;
    if (XTranslateCoordinates(c->display, xid, c->root, 0, 0, &rx, &ry, &child)) {
      x = rx;
      y = ry;
    }
  }
  now = WindowRect{x, y, x + ev.width, y + ev.height};
  WindowHandle w = 0;
  bool moved = false;
  bool mapped = true;
  {
    Guard g(s->lock);
    WindowRecord& r = s->windows[slot];
    if (!r.used) return;
    X11WindowRecord& xr = s->x11->windows[slot];
    mapped = xr.mapped != 0;
    const auto same = [](const WindowRect& a, const WindowRect& b) {
      return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    };
    // The newest entry sits just before placed_next: with placed_next 0 it is (0 + 8 - 1) % 8 = 7.
    const WindowRect latest = xr.placed[(xr.placed_next + kPlacedRing - 1) % kPlacedRing];
    bool stale = false;
    for (uint32_t i = 0; i + 1 < kPlacedRing; ++i) {
      // Suppose velio asked for A and then B. The echo of A arrives while B is the latest, so it
      // is stale; taking it would throw the record back to A until B's echo came.
      if (same(xr.placed[(xr.placed_next + i) % kPlacedRing], now) && !same(latest, now)) stale = true;
    }
    if (stale || same(r.rect, now)) return;
    moved = r.rect.left != now.left || r.rect.top != now.top;
    r.rect = now;
    w = handle_of(s, slot);
  }
  if (moved) {
    // WM_MOVE packs x into the low word and y into the high one, each cut to 16 bits: (-5, 10)
    // becomes 0x000AFFFB. The mask keeps a negative x from spilling into y's half.
    window_send(s, w, kWmMove, 0,
                int64_t((uint32_t(now.left) & 0xFFFF) | ((uint32_t(now.top) & 0xFFFF) << 16)), nullptr);
  }
  X11Event e{};
  e.type = kX11ConfigureNotify;
  e.mapped = mapped;
  e.width = ev.width;
  e.height = ev.height;
  translate_for(s, qi, c, slot, e, 0);
}

void on_dpi_change(WindowSystem* s, X11Connection* c) {
  const uint32_t dpi = read_dpi(c->display);
  uint32_t monitors = 0;
  {
    Guard g(s->lock);
    // RESOURCE_MANAGER holds many settings besides the DPI, and each connected thread sees its
    // change. Storing the new value under the lock lets one thread announce it; the others find it
    // equal and stop.
    if (s->x11->dpi == dpi) return;
    s->x11->dpi = dpi;
    monitors = s->monitor_count;
  }
  // window_monitor_set_dpi sends messages and must be called without the lock, hence the count
  // copied above.
  for (uint32_t i = 0; i < monitors; ++i) window_monitor_set_dpi(s, i, dpi);
}

// The slot of our window `xid` on queue `qi`, or kWindowMaxWindows.
uint32_t find_slot(WindowSystem* s, uint32_t qi, Window xid) {
  Guard g(s->lock);
  for (uint32_t i = 0; i < kWindowMaxWindows; ++i) {
    if (s->windows[i].used && s->windows[i].queue == qi && s->x11->windows[i].xid == xid) return i;
  }
  return kWindowMaxWindows;
}

void fill_pointer(X11Event* e, int x, int y, int x_root, int y_root, unsigned state) {
  e->x = x;
  e->y = y;
  e->x_root = x_root;
  e->y_root = y_root;
  e->state = state;
}

// Events that concern the whole connection (keyboard map, screen layout, root properties) are
// settled first. The rest pass the input method, then need a window slot; what has none can only
// matter to a location hook. Runs without the lock, on the connection's own thread.
void handle_event(WindowSystem* s, uint32_t qi, X11Connection* c, XEvent& ev) {
  Display* d = c->display;
  if (ev.type == MappingNotify) {
    XRefreshKeyboardMapping(&ev.xmapping);
    if (ev.xmapping.request == MappingKeyboard) {
      // Fetch the new map now: a tool that remaps a spare key for each
      // character it types (xdotool) changes it again soon after the press.
      XKeyEvent probe{};
      probe.type = KeyPress;
      probe.display = d;
      probe.keycode = unsigned(ev.xmapping.first_keycode);
      XLookupKeysym(&probe, 0);
    }
    return;
  }
  if (c->randr && ev.type == c->randr_event_base + RRScreenChangeNotify) {
    // Xlib caches the screen's size, and only this call updates it. read_monitors_locked needs the
    // new size when it falls back to DisplayWidth and DisplayHeight.
    XRRUpdateConfiguration(&ev);
    const auto* change = reinterpret_cast<const XRRScreenChangeNotifyEvent*>(&ev);
    {
      Guard g(s->lock);
      read_monitors_locked(s, d, s->x11->dpi);
    }
    X11Event e{};
    e.type = kX11RandrScreenChange;
    e.width = change->width;
    e.height = change->height;
    // The lock is taken afresh for each slot, because translate_for may run window procedures that
    // create or destroy windows between two steps.
    for (uint32_t i = 0; i < kWindowMaxWindows; ++i) {
      bool top_level = false;
      {
        Guard g(s->lock);
        top_level = s->windows[i].used && s->windows[i].queue == qi && s->windows[i].parent == 0 &&
                    s->x11->windows[i].xid != 0;
      }
      if (top_level) translate_for(s, qi, c, i, e, 0);
    }
    return;
  }
  if (ev.type == PropertyNotify && ev.xproperty.window == c->root) {
    if (ev.xproperty.atom == XA_RESOURCE_MANAGER) on_dpi_change(s, c);
    return;
  }
  // The pre-edit callbacks run inside this call and take the lock in preedit_post, so it must not
  // be held here.
  if (XFilterEvent(&ev, None)) return;  // the input method took it (Compose)
  const uint32_t slot = find_slot(s, qi, ev.xany.window);
  if (slot == kWindowMaxWindows) {
    // A host's window that a child of ours watches: its location hooks run.
    if (ev.type == ConfigureNotify) {
      const WindowHandle host = kWindowForeignBit | WindowHandle(ev.xconfigure.window);
      Guard g(s->lock);
      for (uint32_t i = 0; i < kWindowMaxHooks; ++i) {
        const HookRecord& h = s->hooks[i];
        if (!h.used || h.target != host) continue;
        QueueEntry e = post_entry(s, host, kWmNull, 0, 0);
        e.kind = QueueEntryKind::HookEvent;
        // Hook numbers are slot + 1, which leaves 0 free to mean failure in window_hook_location.
        e.hook = i + 1;
        // Goes to the queue of the thread that set the hook, which need not be this one; its
        // callback has to run there.
        window_queue_push_locked(s, h.queue, e);
      }
    }
    return;
  }
  X11Event e{};
  uint32_t chars = 0;
  switch (ev.type) {
    case KeyPress:
    case KeyRelease: {
      XKeyEvent& k = ev.xkey;
      e.type = ev.type == KeyPress ? kX11KeyPress : kX11KeyRelease;
      e.keycode = k.keycode;
      for (uint32_t i = 0; i < kX11MaxKeysyms; ++i) e.keysyms[i] = uint32_t(XLookupKeysym(&k, int(i)));
      fill_pointer(&e, k.x, k.y, k.x_root, k.y_root, k.state);
      const uint32_t code = k.keycode & 0xFF;
      // The old state is read before it is overwritten. Press, press, release gives auto_repeat
      // false, true, false.
      e.auto_repeat = ev.type == KeyPress && c->keys_down[code] != 0;
      c->keys_down[code] = ev.type == KeyPress;
      if (ev.type == KeyPress) {
        XIC ic = nullptr;
        {
          Guard g(s->lock);
          ic = s->x11->windows[slot].ic;
        }
        // Must come before the translation, since carry_out writes the stash number into the
        // key-down it posts.
        chars = uint32_t(record_chars(c, ic, &k, e.keysyms));
      }
      break;
    }
    case ButtonPress:
    case ButtonRelease: {
      XButtonEvent& b = ev.xbutton;
      e.type = ev.type == ButtonPress ? kX11ButtonPress : kX11ButtonRelease;
      e.button = b.button;
      fill_pointer(&e, b.x, b.y, b.x_root, b.y_root, b.state);
      break;
    }
    case MotionNotify: {
      XMotionEvent& m = ev.xmotion;
      e.type = kX11MotionNotify;
      fill_pointer(&e, m.x, m.y, m.x_root, m.y_root, m.state);
      break;
    }
    case LeaveNotify:
      // Starting or ending a pointer grab also produces LeaveNotify, with another mode, although
      // the pointer has not moved out.
      if (ev.xcrossing.mode != NotifyNormal) return;
      e.type = kX11LeaveNotify;
      fill_pointer(&e, ev.xcrossing.x, ev.xcrossing.y, ev.xcrossing.x_root, ev.xcrossing.y_root, ev.xcrossing.state);
      break;
    case FocusIn:
    case FocusOut:
      // NotifyPointer only says where the pointer is, and NotifyInferior that the focus moves
      // between this window and one of its children; neither brings the focus in from outside or
      // takes it away.
      if (ev.xfocus.detail == NotifyPointer || ev.xfocus.detail == NotifyInferior) return;
      e.type = ev.type == FocusIn ? kX11FocusIn : kX11FocusOut;
      break;
    case ConfigureNotify:
      if (ev.xconfigure.window != ev.xconfigure.event) return;  // a child's, seen through SubstructureNotify
      on_configure(s, qi, c, slot, ev.xconfigure);
      return;
    case MapNotify: {
      Window focus_to = 0;
      int32_t width = 0, height = 0;
      {
        Guard g(s->lock);
        X11WindowRecord& xr = s->x11->windows[slot];
        xr.mapped = 1;
        if (xr.activate_on_map) focus_to = xr.xid;
        // Good for one mapping: a later one takes the focus only if x11_window_show asks for
        // activation again.
        xr.activate_on_map = 0;
        width = s->windows[slot].rect.right - s->windows[slot].rect.left;
        height = s->windows[slot].rect.bottom - s->windows[slot].rect.top;
      }
      if (focus_to != 0) XSetInputFocus(d, focus_to, RevertToParent, CurrentTime);
      e.type = kX11ConfigureNotify;  // a restore reports the size again
      e.mapped = 1;
      e.width = width;
      e.height = height;
      break;
    }
    case UnmapNotify: {
      Guard g(s->lock);
      s->x11->windows[slot].mapped = 0;
      e.type = kX11UnmapNotify;
      break;
    }
    case DestroyNotify: {
      // The server destroyed it (its host went): the window ends here too.
      WindowHandle w = 0;
      {
        Guard g(s->lock);
        // Cleared before the window is destroyed, because x11_window_destroy_locked makes no
        // request when xid is 0; the server has already freed the id.
        s->x11->windows[slot].xid = 0;
        s->x11->windows[slot].ic = nullptr;
        w = handle_of(s, slot);
      }
      window_destroy_now(s, w);
      return;
    }
    case ClientMessage:
      e.type = kX11ClientMessage;
      // A WM_PROTOCOLS message names the actual protocol in its first data word, so both are
      // compared.
      e.delete_window = ev.xclient.message_type == c->atoms[kAtomProtocols] &&
                        Atom(ev.xclient.data.l[0]) == c->atoms[kAtomDelete];
      break;
    default:
      return;
  }
  if (e.type == kX11ButtonPress || e.type == kX11ButtonRelease || e.type == kX11MotionNotify ||
      e.type == kX11LeaveNotify) {
    // Stored before the translation, so that the messages posted for this event carry its own
    // screen point.
    Guard g(s->lock);
    s->cursor_x = e.x_root;
    s->cursor_y = e.y_root;
  }
  translate_for(s, qi, c, slot, e, chars);
}

// Waits for an event of `type` on `window` (others stay queued), at most
// `ms`. Called without `lock`.
bool wait_window_event(X11Connection* c, Window window, int type, uint32_t ms, XEvent* out) {
  // The clock counts units of 100 ns, so one millisecond is 10000 of them.
  const int64_t deadline = clock_now_100ns() + int64_t(ms) * 10000;
  for (;;) {
    // Searches Xlib's buffer, flushes pending requests and reads what the socket has, but does not
    // block; the poll below does the waiting.
    if (XCheckTypedWindowEvent(c->display, window, type, out)) return true;
    if (c->io_error.load(std::memory_order_acquire) != 0) return false;
    const int64_t left = deadline - clock_now_100ns();
    if (left <= 0) return false;
    pollfd p{c->fd, POLLIN, 0};
    // The extra millisecond rounds up. Without it a remainder under 1 ms would give a time-out of
    // 0 and the loop would spin until the deadline.
    poll(&p, 1, int(left / 10000) + 1);
  }
}

// Xlib reads what it finds while waiting; what other calls left in its
// buffer must still wake the thread's wait handle.
void wake_for_buffered(WindowSystem* s, uint32_t qi, X11Connection* c) {
  if (c->display == nullptr || c->dead || XQLength(c->display) == 0) return;
  Guard g(s->lock);
  window_queue_wake_locked(s, qi);
}

// ---- pre-edit callbacks: the composition as WM_IME_* ----------------------------------

void preedit_post(X11Preedit* p, uint32_t message, int64_t lparam) {
  // The common end of the pre-edit callbacks, run on the owner's thread. A window that has gone
  // meanwhile gets nothing.
  WindowSystem* s = p->system;
  Guard g(s->lock);
  if (!s->windows[p->slot].used) return;
  if (message == kWmImeComposition) {
    // The composition is readable through window_ime_string while the message waits.
    WindowRecord& r = s->windows[p->slot];
    uint32_t n = 0;
    for (uint32_t i = 0; i < p->length; ++i) {
      const uint32_t cp = p->text[i];
      // A code point above U+FFFF needs two units and is written whole or left out, never halved:
      // U+1F600 becomes 0xD83D 0xDE00.
      if (cp >= 0x10000 && n + 2 <= kWindowImeMaxUnits) {
        r.ime_composition[n++] = uint16_t(0xD800 + ((cp - 0x10000) >> 10));
        r.ime_composition[n++] = uint16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else if (cp < 0x10000 && n + 1 <= kWindowImeMaxUnits) {
        r.ime_composition[n++] = uint16_t(cp);
      }
    }
    r.ime_composition_length = n;
  }
  window_queue_push_locked(s, p->queue, post_entry(s, handle_of(s, p->slot), message, 0, lparam));
}

Bool preedit_start(XIC, XPointer client, XPointer) {
  auto* p = reinterpret_cast<X11Preedit*>(client);
  p->length = 0;
  preedit_post(p, kWmImeStartComposition, 0);
  return Bool(kPreeditMax);  // the longest composition taken
}

// Applies one edit to the kept composition: chg_length characters from chg_first give way to the
// new text, and a null text only deletes. With "abcd", first 1, length 2 and "X" inserted, the
// tail "d" moves to index 2 and the result is "aXd".
Bool preedit_draw(XIC, XPointer client, XPointer call) {
  auto* p = reinterpret_cast<X11Preedit*>(client);
  const auto* d = reinterpret_cast<const XIMPreeditDrawCallbackStruct*>(call);
  uint32_t first = d->chg_first > 0 ? uint32_t(d->chg_first) : 0;
  // Both numbers come from the input method and are cut to the text actually kept, so the
  // subtraction for `tail` cannot wrap.
  if (first > p->length) first = p->length;
  uint32_t removed = d->chg_length > 0 ? uint32_t(d->chg_length) : 0;
  if (removed > p->length - first) removed = p->length - first;
  uint32_t inserted[kPreeditMax];
  uint32_t count = 0;
  if (d->text != nullptr && !d->text->encoding_is_wchar && d->text->string.multi_byte != nullptr) {
    // The text comes in the locale's encoding: UTF-8 in any locale velio runs in.
    uint16_t units[kPreeditMax];
    const uint32_t n = window_utf8_to_utf16(d->text->string.multi_byte, units, kPreeditMax);
    for (uint32_t i = 0; i < n && count < kPreeditMax; ++i) {
      uint32_t cp = units[i];
      // Surrogate pairs are joined again, because the input method counts its positions in
      // characters, one array entry each.
      if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n) cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
      inserted[count++] = cp;
    }
  }
  const uint32_t tail = p->length - first - removed;
  // Only the inserted part is shortened. First and tail together never exceed the old length, so
  // the difference cannot go below 0: with 250 kept and 10 appended, 6 go in.
  if (first + count + tail > kPreeditMax) count = kPreeditMax - first - tail;
  // The tail has to move before the new text is copied in, which could otherwise overwrite it. The
  // ranges may overlap, hence memmove.
  std::memmove(p->text + first + count, p->text + first + removed, tail * sizeof(uint32_t));
  std::memcpy(p->text + first, inserted, count * sizeof(uint32_t));
  p->length = first + count + tail;
  preedit_post(p, kWmImeComposition, kGcsCompStr);
  return True;
}

// Only the composition ends here. Text the user accepted is read through Xutf8LookupString in
// record_chars.
Bool preedit_done(XIC, XPointer client, XPointer) {
  auto* p = reinterpret_cast<X11Preedit*>(client);
  p->length = 0;
  preedit_post(p, kWmImeEndComposition, 0);
  return True;
}

// The callback style expects all four callbacks, so this one is supplied although caret moves post
// nothing.
Bool preedit_caret(XIC, XPointer, XPointer) { return True; }

// The window's input context: with pre-edit callbacks where the input
// method offers them, else characters and Compose only.
XIC make_input_context(WindowSystem* s, X11Connection* c, uint32_t qi, uint32_t slot, Window xid) {
  if (c->im == nullptr) return nullptr;
  if (c->preedit_callbacks) {
    // The callbacks get this address for as long as the context lives, so it points into the
    // backend's table and not at a local.
    X11Preedit* p = &s->x11->preedits[slot];
    p->system = s;
    p->slot = slot;
    p->queue = qi;
    p->length = 0;
    XICCallback start{reinterpret_cast<XPointer>(p), preedit_start};
    XICCallback draw{reinterpret_cast<XPointer>(p), preedit_draw};
    XICCallback done{reinterpret_cast<XPointer>(p), preedit_done};
    XICCallback caret{reinterpret_cast<XPointer>(p), preedit_caret};
    XVaNestedList list = XVaCreateNestedList(0, XNPreeditStartCallback, &start, XNPreeditDrawCallback, &draw,
                                             XNPreeditDoneCallback, &done, XNPreeditCaretCallback, &caret, nullptr);
    XIC ic = XCreateIC(c->im, XNInputStyle, XIMPreeditCallbacks | XIMStatusNothing, XNClientWindow, xid,
                       XNFocusWindow, xid, XNPreeditAttributes, list, nullptr);
    XFree(list);
    if (ic != nullptr) return ic;
  }
  // Also reached when the input method listed the callback style but refused a context with it.
  return XCreateIC(c->im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, xid, XNFocusWindow, xid,
                   nullptr);
}

}  // namespace

// ---- backend entry points ------------------------------------------------------------------

uint32_t x11_backend_create(WindowSystem* s) {
  // Checks the server and reads its DPI and monitors over a connection of its own, closed again at
  // the end. The threads open theirs later, in thread_connection.
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == 0) return kErrorNotSupported;
  x11_install_handlers();
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return kErrorNotSupported;
  Visual* visual = nullptr;
  if (!find_visual(d, DefaultScreen(d), &visual)) {
    XCloseDisplay(d);
    return kErrorNotSupported;
  }
  auto* b = new (std::nothrow) X11Backend();
  if (b == nullptr) {
    XCloseDisplay(d);
    return kErrorNotEnoughMemory;
  }
  // The tables start zeroed, and 0 is a valid descriptor, so an unopened connection is marked with
  // -1.
  for (X11Connection& c : b->conns) c.fd = -1;
  b->dpi = read_dpi(d);
  s->x11 = b;
  {
    Guard g(s->lock);
    read_monitors_locked(s, d, b->dpi);
  }
  XCloseDisplay(d);
  return kErrorSuccess;
}

void x11_backend_destroy(WindowSystem* s) {
  if (s->x11 == nullptr) return;
  for (X11Connection& c : s->x11->conns) close_connection(&c);
  delete s->x11;
  s->x11 = nullptr;
}

// Called with the lock held when a thread gives up its queue slot. The X records go first, since
// their ids and contexts belong to the connection closed here. The socket leaves the epoll set
// before it is closed; for a dead connection it has left already, and the failed removal is
// ignored.
void x11_queue_released_locked(WindowSystem* s, uint32_t qi) {
  X11Connection* c = connection_of_queue(s, qi);
  if (c == nullptr) return;
  for (uint32_t i = 0; i < kWindowMaxWindows; ++i) {
    if (s->windows[i].queue == qi) s->x11->windows[i] = X11WindowRecord{};
  }
  if (c->display != nullptr) epoll_ctl(s->queues[qi].poll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
  close_connection(c);
}

// Runs on the owner's thread once the window's record exists. What is needed is copied under the
// lock, the server window is built without it, and the X record is filled in only after the server
// has accepted everything.
uint32_t x11_window_create(WindowSystem* s, WindowHandle window) {
  uint32_t qi = kWindowMaxQueues;
  X11Connection* c = thread_connection(s, &qi);
  if (c == nullptr) return kErrorNotEnoughMemory;
  Display* d = c->display;
  const uint32_t slot = slot_of(window);
  WindowRect rect{0, 0, 0, 0}, parent_rect{0, 0, 0, 0};
  WindowHandle parent = 0;
  Window parent_xid = c->root;
  char title[128];
  char class_name[32];
  {
    Guard g(s->lock);
    WindowRecord* r = window_record_locked(s, window);
    if (r == nullptr) return kErrorInvalidWindowHandle;
    rect = r->rect;
    parent = r->parent;
    std::memcpy(title, r->title, sizeof title);
    std::memcpy(class_name, s->classes[r->class_index].name, sizeof class_name);
    if (parent != 0 && !window_is_foreign(parent)) {
      WindowRecord* p = window_record_locked(s, parent);
      // A parent without a server window cannot take a child, for example after its connection was
      // lost.
      if (p == nullptr || s->x11->windows[slot_of(parent)].xid == 0) return kErrorInvalidWindowHandle;
      parent_rect = p->rect;
      parent_xid = s->x11->windows[slot_of(parent)].xid;
    }
  }
  const bool foreign = parent != 0 && window_is_foreign(parent);
  if (foreign) parent_xid = foreign_xid(parent);
  // X places a child relative to its parent, while the records hold screen coordinates: a parent
  // at left 100 and a child at 130 give x = 30. For a top-level window or a host's child
  // parent_rect stays zero and the rectangle is used as it is.
  const int32_t x = rect.left - parent_rect.left, y = rect.top - parent_rect.top;
  // X refuses a window of width or height 0 with BadValue, so an empty rectangle becomes one
  // pixel.
  const uint32_t width = rect.right > rect.left ? uint32_t(rect.right - rect.left) : 1;
  const uint32_t height = rect.bottom > rect.top ? uint32_t(rect.bottom - rect.top) : 1;
  // Taken before the first request and compared after XSync, when the server has answered them
  // all.
  const uint64_t errors_before = g_x11_errors.load(std::memory_order_acquire);
  XSetWindowAttributes a{};
  a.background_pixel = 0;
  // Border pixel and colormap are given explicitly because the parent may have another depth or
  // visual; inheriting them would then fail with BadMatch.
  a.border_pixel = 0;
  a.colormap = c->colormap;
  // On a resize the server keeps the old picture at the top left instead of discarding it.
  a.bit_gravity = NorthWestGravity;
  a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                 LeaveWindowMask | FocusChangeMask | StructureNotifyMask;
  const Window xid = XCreateWindow(d, parent_xid, x, y, width, height, 0, 24, InputOutput, c->visual,
                                   CWBackPixel | CWBorderPixel | CWColormap | CWBitGravity | CWEventMask, &a);
  XClassHint hint;
  hint.res_name = class_name;
  hint.res_class = class_name;
  XSetClassHint(d, xid, &hint);
  // Bounded by the array, so a title that fills all 128 bytes is not read past its end.
  const int title_length = int(strnlen(title, sizeof title));
  XChangeProperty(d, xid, XA_WM_NAME, c->atoms[kAtomUtf8], 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title), title_length);
  XChangeProperty(d, xid, c->atoms[kAtomNetName], c->atoms[kAtomUtf8], 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title), title_length);
  if (parent == 0) {
    // A window manager then asks for the close with a ClientMessage; without this it may cut the
    // client off from the server instead.
    XSetWMProtocols(d, xid, &c->atoms[kAtomDelete], 1);
    XSizeHints* size = XAllocSizeHints();
    if (size != nullptr) {
      size->flags = USPosition | USSize;  // a window manager keeps the asked place
      size->x = x;
      size->y = y;
      size->width = int(width);
      size->height = int(height);
      XSetWMNormalHints(d, xid, size);
      XFree(size);
    }
    // A pop-up without a frame: no decorations from a window manager.
    const long motif[5] = {2, 0, 0, 0, 0};
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the element
    // type must stay long.
    XChangeProperty(d, xid, c->atoms[kAtomMotifHints], c->atoms[kAtomMotifHints], 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motif), 5);
  }
  // The host's moves reach this connection only when selected; handle_event turns them into
  // location hook events.
  if (foreign) XSelectInput(d, parent_xid, StructureNotifyMask);
  XIC ic = make_input_context(s, c, qi, slot, xid);
  if (ic != nullptr) {
    long filter = 0;
    // The input method names the events it needs to see. They are added to the window's own mask,
    // since XSelectInput replaces the mask as a whole.
    if (ic != nullptr && XGetICValues(ic, XNFilterEvents, &filter, nullptr) == nullptr && filter != 0) {
      XSelectInput(d, xid, a.event_mask | filter);
    }
    // Compose needs the context focused; ImmAssociateContext switches it
    // only where a composition can be shown (pre-edit callbacks).
    XSetICFocus(ic);
  }
  // Requests only go into a buffer. Waiting for the server here brings in their errors, which the
  // next line counts.
  XSync(d, False);
  if (g_x11_errors.load(std::memory_order_acquire) != errors_before || c->io_error.load(std::memory_order_acquire)) {
    if (ic != nullptr) XDestroyIC(ic);
    XDestroyWindow(d, xid);
    XFlush(d);
    // Under a host's window the failure is reported as a bad handle, since the host can vanish at
    // any moment.
    return foreign ? kErrorInvalidWindowHandle : kErrorGenFailure;
  }
  Guard g(s->lock);
  X11WindowRecord& xr = s->x11->windows[slot];
  xr = X11WindowRecord{};
  xr.xid = xid;
  xr.parent_xid = parent_xid;
  xr.foreign_parent = foreign;
  xr.ic = ic;
  xr.state.width = int32_t(width);
  xr.state.height = int32_t(height);
  // The whole ring starts as the created rectangle, so on_configure has a latest entry to compare
  // with before the first x11_window_place.
  for (WindowRect& p : xr.placed) p = rect;
  return kErrorSuccess;
}

// Must run while the window's record still names its queue, which leads to the connection. The
// input context goes before the window it refers to. Without a living connection only the record
// is cleared.
void x11_window_destroy_locked(WindowSystem* s, uint32_t slot) {
  X11WindowRecord& xr = s->x11->windows[slot];
  X11Connection* c = connection_of_queue(s, s->windows[slot].queue);
  if (xr.xid != 0 && c != nullptr && c->display != nullptr && !c->dead) {
    if (xr.ic != nullptr) XDestroyIC(xr.ic);
    XDestroyWindow(c->display, xr.xid);
    XFlush(c->display);
  }
  xr = X11WindowRecord{};
}

namespace {

// A window whose X side is alive: its records and its owner's display. Under `lock`.
bool live_window_locked(WindowSystem* s, WindowHandle window, WindowRecord** r, X11WindowRecord** xr, Display** d) {
  *r = window_record_locked(s, window);
  if (*r == nullptr) return false;
  X11Connection* c = connection_of_queue(s, (*r)->queue);
  *xr = &s->x11->windows[slot_of(window)];
  if (c->display == nullptr || c->dead || (*xr)->xid == 0) return false;
  *d = c->display;
  return true;
}

}  // namespace

void x11_window_show(WindowSystem* s, WindowHandle window, bool show, bool activate) {
  Display* d = nullptr;
  Window xid = 0;
  {
    Guard g(s->lock);
    WindowRecord* r = nullptr;
    X11WindowRecord* xr = nullptr;
    if (!live_window_locked(s, window, &r, &xr, &d)) return;
    xid = xr->xid;
    // Set before the map request goes out, so MapNotify finds it. Children do not take the focus
    // by being shown, and hiding the window drops a pending activation.
    xr->activate_on_map = show && activate && r->parent == 0;
  }
  if (show) {
    XMapRaised(d, xid);
  } else {
    XUnmapWindow(d, xid);
  }
  XFlush(d);
}

void x11_window_place(WindowSystem* s, WindowHandle window, WindowRect rect) {
  Display* d = nullptr;
  Window xid = 0;
  int32_t x = rect.left, y = rect.top;
  {
    Guard g(s->lock);
    WindowRecord* r = nullptr;
    X11WindowRecord* live = nullptr;
    if (!live_window_locked(s, window, &r, &live, &d)) return;
    X11WindowRecord& xr = *live;
    if (r->parent != 0 && !window_is_foreign(r->parent)) {
      if (WindowRecord* p = window_record_locked(s, r->parent)) {
        x -= p->rect.left;
        y -= p->rect.top;
      }
    }
    xid = xr.xid;
    // Recorded before the request is sent. Otherwise the owner's thread could read the server's
    // echo first and take it for a move made by someone else.
    xr.placed[xr.placed_next % kPlacedRing] = rect;
    xr.placed_next = (xr.placed_next + 1) % kPlacedRing;
    // WM_SIZE went out with the change already; the server's echo adds none.
    xr.state.width = rect.right - rect.left;
    xr.state.height = rect.bottom - rect.top;
  }
  const int32_t width = rect.right - rect.left, height = rect.bottom - rect.top;
  XMoveResizeWindow(d, xid, x, y, unsigned(width > 0 ? width : 1), unsigned(height > 0 ? height : 1));
  XFlush(d);
}

// Called on the thread whose connection it reads, and handles events without the lock because
// window procedures run inside. It does not open a connection: a thread that never needed the
// server has none to read.
void x11_pump(WindowSystem* s) {
  uint32_t qi = kWindowMaxQueues;
  {
    Guard g(s->lock);
    qi = window_current_queue_locked(s);
  }
  X11Connection* c = connection_of_queue(s, qi);
  if (c == nullptr || c->display == nullptr || c->dead) return;
  for (uint32_t n = 0; n < kPumpLimit; ++n) {
    // XPending reads without blocking and answers how many events are ready, so the XNextEvent
    // below does not wait.
    if (c->io_error.load(std::memory_order_acquire) != 0 || XPending(c->display) == 0) break;
    XEvent ev;
    XNextEvent(c->display, &ev);
    handle_event(s, qi, c, ev);
  }
  if (c->io_error.load(std::memory_order_acquire) != 0) {
    // A lost server may be noticed in any Xlib call of this thread, but its windows are told to
    // close only from here.
    lose_connection(s, qi, c);
    return;
  }
  // When the limit ended the loop, events may remain in Xlib's buffer that the epoll set cannot
  // see.
  wake_for_buffered(s, qi, c);
}

// Posts the characters stored for a key-down, one message per UTF-16 unit, so a surrogate pair
// goes out as two. They take over the key-down's lparam and flags, which keeps the repeat count
// and scan code with them.
bool x11_translate_message(WindowSystem* s, const WindowMsg* msg) {
  if (msg->reserved == 0 || (msg->message != kWmKeyDown && msg->message != kWmSysKeyDown)) return false;
  uint32_t qi = kWindowMaxQueues;
  {
    Guard g(s->lock);
    qi = window_current_queue_locked(s);
  }
  X11Connection* c = connection_of_queue(s, qi);
  if (c == nullptr) return false;
  const CharStash stash = c->chars[msg->reserved % kCharStash];
  if (stash.sequence != msg->reserved) return false;  // overwritten by 64 later key presses
  const uint32_t message = stash.system ? kWmSysChar : kWmChar;
  for (uint32_t i = 0; i < stash.count; ++i) {
    if (window_post_flags(s, msg->window, message, stash.units[i], msg->lparam, msg->flags) != kErrorSuccess) {
      return false;
    }
  }
  return stash.count != 0;
}

bool x11_foreign_alive(WindowSystem* s, WindowHandle foreign) {
  X11Connection* c = thread_connection(s, nullptr);
  if (c == nullptr) return false;
  // The recording handler takes the BadWindow a destroyed id draws (Xlib's
  // default one would end the process); the request's own status says
  // whether this request failed, which the process-wide error count cannot
  // when another thread's request fails meanwhile.
  XWindowAttributes attributes;
  return XGetWindowAttributes(c->display, foreign_xid(foreign), &attributes) != 0;
}

bool x11_foreign_client_rect(WindowSystem* s, WindowHandle foreign, WindowRect* out) {
  X11Connection* c = thread_connection(s, nullptr);
  if (c == nullptr) return false;
  const uint64_t errors_before = g_x11_errors.load(std::memory_order_acquire);
  XWindowAttributes attributes;
  // This request waits for its reply, so an error it draws has been counted by the time it returns
  // and no XSync is needed.
  const Status ok = XGetWindowAttributes(c->display, foreign_xid(foreign), &attributes);
  if (ok == 0 || g_x11_errors.load(std::memory_order_acquire) != errors_before) return false;
  *out = WindowRect{0, 0, attributes.width, attributes.height};
  return true;
}

bool x11_foreign_watch(WindowSystem* s, WindowHandle foreign) {
  X11Connection* c = thread_connection(s, nullptr);
  if (c == nullptr) return false;
  const uint64_t errors_before = g_x11_errors.load(std::memory_order_acquire);
  // Replaces this connection's mask on the host's window. x11_window_create selects the same mask,
  // so the two may come in either order.
  XSelectInput(c->display, foreign_xid(foreign), StructureNotifyMask);
  XSync(c->display, False);
  return g_x11_errors.load(std::memory_order_acquire) == errors_before;
}

// Asks only whether the clipboard has an owner; whether it can supply text shows when
// x11_clipboard_text requests a conversion.
bool x11_clipboard_has_text(WindowSystem* s) {
  X11Connection* c = thread_connection(s, nullptr);
  return c != nullptr && XGetSelectionOwner(c->display, c->atoms[kAtomClipboard]) != None;
}

// Asks the clipboard's owner to write its text as UTF-8 into a property of clip_window, waits for
// the answer, gathers the bytes in the shared buffer and converts them to UTF-16 at the end.
bool x11_clipboard_text(WindowSystem* s, uint16_t* out, uint32_t capacity, uint32_t* length) {
  *length = 0;
  uint32_t qi = kWindowMaxQueues;
  X11Connection* c = thread_connection(s, &qi);
  if (c == nullptr) return false;
  Display* d = c->display;
  X11Backend* b = s->x11;
  std::lock_guard<std::mutex> clip(b->clipboard_lock);
  const Atom property = c->atoms[kAtomSelection], utf8 = c->atoms[kAtomUtf8];
  // Removes what an earlier, abandoned transfer may have left, so it cannot be read as this one's
  // answer.
  XDeleteProperty(d, c->clip_window, property);
  XConvertSelection(d, c->atoms[kAtomClipboard], utf8, property, c->clip_window, CurrentTime);
  XFlush(d);
  const int64_t deadline = clock_now_100ns() + int64_t(kClipboardWaitMs) * 10000;
  auto left_ms = [&] {
    const int64_t left = deadline - clock_now_100ns();
    return left > 0 ? uint32_t(left / 10000) + 1 : 0u;
  };
  XEvent ev;
  // An owner that cannot supply the format answers with property None.
  bool ok = wait_window_event(c, c->clip_window, SelectionNotify, kClipboardWaitMs, &ev) &&
            ev.xselection.property != None;
  uint32_t bytes = 0;
  bool truncated = false;
  bool incremental = false;
  while (ok) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const long room = long(kClipboardBytes - bytes);
    // The length is in 32-bit units and rounded up. Passing True deletes the property once it is
    // read to its end, which tells the owner of a chunked transfer to write the next piece.
    if (XGetWindowProperty(d, c->clip_window, property, 0, (room + 3) / 4, True, AnyPropertyType, &type, &format, &n,
                           &after, &data) != Success) {
      ok = false;
      break;
    }
    if (type == c->atoms[kAtomIncr]) {
      // Large text comes in chunks; the first 64 KiB are kept.
      incremental = true;
      if (data != nullptr) XFree(data);
    } else if ((type == utf8 || type == XA_STRING) && format == 8) {
      // The rounded-up request can return more than there is room for: with 5 bytes left it asks
      // for 2 units and may get 8 bytes.
      const uint32_t take = n < static_cast<unsigned long>(room) ? uint32_t(n) : uint32_t(room);
      std::memcpy(b->clipboard + bytes, data, take);
      bytes += take;
      truncated = truncated || after != 0 || take < uint32_t(n);
      // An empty chunk is how the owner ends a transfer in pieces.
      const bool end = n == 0;
      if (data != nullptr) XFree(data);
      if (!incremental || end || bytes == kClipboardBytes) break;
    } else {
      if (data != nullptr) XFree(data);
      ok = false;
      break;
    }
    // The next chunk is announced by a new value of the property.
    bool next = false;
    while (!next) {
      XEvent pe;
      if (!wait_window_event(c, c->clip_window, PropertyNotify, left_ms(), &pe)) break;
      next = pe.xproperty.atom == property && pe.xproperty.state == PropertyNewValue;
    }
    if (!next) {
      ok = bytes != 0;  // what arrived in time is kept
      truncated = true;
      break;
    }
  }
  if (ok) {
    if (truncated) {
      // A sequence cut at the limit is dropped rather than shown as U+FFFD.
      uint32_t back = 0;
      while (back < 3 && back < bytes && (uint8_t(b->clipboard[bytes - 1 - back]) & 0xC0) == 0x80) ++back;
      // The loop above stepped back over the trailing continuation bytes, so this looks at the
      // lead byte. A text ending in E2 82 has back 1 and need 3, so both bytes go; with the full
      // E2 82 AC back is 2 and nothing is dropped.
      if (back < bytes) {
        const uint8_t lead = uint8_t(b->clipboard[bytes - 1 - back]);
        const uint32_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (need > back + 1 && lead >= 0xC0) bytes -= back + 1;
      }
    }
    b->clipboard[bytes] = 0;
    *length = window_utf8_to_utf16(b->clipboard, out, capacity);
  }
  wake_for_buffered(s, qi, c);
  return ok;
}

void x11_capture(WindowSystem* s, WindowHandle window, bool set) {
  uint32_t qi = kWindowMaxQueues;
  X11Connection* c = thread_connection(s, &qi);
  if (c == nullptr) return;
  uint32_t slot = kWindowMaxWindows;
  {
    Guard g(s->lock);
    if (window_record_locked(s, window) != nullptr) slot = slot_of(window);
  }
  if (slot == kWindowMaxWindows) {
    // The window went while it held the capture: the grab still ends.
    if (!set) {
      XUngrabPointer(c->display, CurrentTime);
      XFlush(c->display);
    }
    return;
  }
  // Capture goes through x11_translate like any event, so the window's state and the grab are
  // settled in one place; carry_out performs the grab or ungrab that it answers.
  X11Event e{};
  e.type = set ? kX11CaptureSet : kX11CaptureRelease;
  translate_for(s, qi, c, slot, e, 0);
}

void x11_ime_associate(WindowSystem* s, WindowHandle window, bool attach) {
  XIC ic = nullptr;
  {
    Guard g(s->lock);
    WindowRecord* r = window_record_locked(s, window);
    if (r == nullptr) return;
    X11Connection* c = connection_of_queue(s, r->queue);
    if (c == nullptr || !c->preedit_callbacks || c->dead) return;  // recorded only
    // Copied out so that the calls below run without the lock; the input method may run the
    // pre-edit callbacks from them, and those take it.
    ic = s->x11->windows[slot_of(window)].ic;
  }
  if (ic == nullptr) return;
  if (attach) {
    XSetICFocus(ic);
  } else {
    XUnsetICFocus(ic);
  }
}

void x11_ime_cancel(WindowSystem* s, WindowHandle window) {
  XIC ic = nullptr;
  {
    Guard g(s->lock);
    WindowRecord* r = window_record_locked(s, window);
    if (r == nullptr) return;
    X11Connection* c = connection_of_queue(s, r->queue);
    if (c == nullptr || !c->preedit_callbacks || c->dead) return;
    ic = s->x11->windows[slot_of(window)].ic;
  }
  if (ic == nullptr) return;
  // Returns the text that was still being composed. A cancel throws it away, but the string
  // belongs to the caller and must be freed.
  char* rest = XmbResetIC(ic);
  if (rest != nullptr) XFree(rest);
}

// A foreign handle carries its X id and needs no lookup. 0 stands for a headless system, a stale
// window or one without a server window.
uint32_t x11_window_id(WindowSystem* s, WindowHandle window) {
  if (s == nullptr || s->x11 == nullptr) return 0;
  if (window_is_foreign(window)) return uint32_t(foreign_xid(window));
  Guard g(s->lock);
  if (window_record_locked(s, window) == nullptr) return 0;
  return uint32_t(s->x11->windows[slot_of(window)].xid);
}

uint64_t x11_error_count() { return g_x11_errors.load(std::memory_order_acquire); }

// Opens the thread's connection if there is none yet, because the answer is known only after
// asking the input method.
bool x11_preedit_callbacks(WindowSystem* s) {
  X11Connection* c = thread_connection(s, nullptr);
  return c != nullptr && c->preedit_callbacks != 0;
}

}  // namespace media::platform
