// A small RDP server on libfreerdp-server2 for what FreeRDP's shadow server cannot do:
// the clipboard channel (CLIPRDR), Display Control, scripted deactivation-reactivation,
// a termination with a reason, and a peer that stops reading.
//
// TLS only (no NLA): any user name and password log on. One client at a time is
// served; commands and reports travel as lines:
//   stdin:  fill RRGGBB | reactivate W H | terminate | stall | clip TEXT |
//           pointer X Y | animate COUNT [stamped] | quit
//   stdout: listening PORT | connected | activated W H | key FLAGS CODE |
//           mouse FLAGS X Y | sync FLAGS | disp-ready | layout W H | client-caps FLAGS |
//           client-tempdir DIR | client-formats ID... | client-text TEXT |
//           clip-requested ID | clip-sent | stalled | pointer-sent X Y |
//           painted RRGGBB MICROSECONDS | animated RRGGBB | closed
// Texts are sent with their line breaks escaped as "\n". "animate" repaints the whole
// desktop COUNT times at 60 a second, each time in another colour, and names the last;
// "stamped" also reports each colour once it is sent, with the wall-clock time.
// With --standard-security-only the server speaks only standard RDP security, so it
// answers a client that offers TLS and CredSSP with a negotiation failure.

#include "core/utf16.h"
#include "peers/rdp_test_server/line_text.h"

#include <freerdp/channels/channels.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/codec/color.h>
#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/peer.h>
#include <freerdp/server/cliprdr.h>
#include <freerdp/server/disp.h>
#include <freerdp/update.h>
#include <winpr/ssl.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>
#include <winpr/wtsapi.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The AddressSanitizer runtime looks this function up by its C name at startup; here it turns leak
// detection off. Without the sanitizer nothing calls it.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

// The main thread and the client threads all report; the lock keeps their lines whole and unmixed.
std::mutex out_m;
void report(const std::string& line) {
  std::lock_guard g(out_m);
  std::fputs((line + "\n").c_str(), stdout);
  // Standard output is usually a pipe and then fully buffered, so without the flush the driver
  // would wait for lines that sit in the buffer.
  std::fflush(stdout);
}

using halvane::testing::rdp_test_server::escape_line_text;
using halvane::testing::rdp_test_server::unescape_line_text;

// Commands from stdin, for the peer being served.
struct Commands {
  std::mutex m;
  std::deque<std::string> lines;
  // A manual-reset event, not signalled at first. It stays signalled while lines are queued, so a
  // command that arrives while the serving thread is busy still ends its next wait at once.
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // Atomic because the accept loop, the serving loop and a running animation read it without
  // taking `m`.
  std::atomic<bool> quit{false};

  void push(std::string line) {
    std::lock_guard g(m);
    lines.push_back(std::move(line));
    // Signalled under the same lock that pop() resets under; otherwise a reset could wipe out the
    // signal for a line that was just queued.
    SetEvent(event);
  }
  bool pop(std::string& line) {
    std::lock_guard g(m);
    if (lines.empty()) {
      // The event is reset when the queue is found empty, not when the last line is taken. After
      // two pushes, two calls answer true and the third resets the event and answers false.
      ResetEvent(event);
      return false;
    }
    line = std::move(lines.front());
    lines.pop_front();
    return true;
  }
};
// One queue for the whole process: a command sent while no client is connected waits here for the
// next one.
Commands commands;

std::string cert_file, key_file;
bool small_receive_buffer = false;
bool standard_security_only = false;

// FreeRDP allocates this as raw memory of ContextSize bytes and hands it around as an rdpContext*,
// so `base` must stay the first member for the cast in ctx_of to hold. No constructor runs on it,
// which is why the string and the mutex are pointers that context_new creates.
struct PeerContext {
  rdpContext base;
  HANDLE vcm;
  CliprdrServerContext* cliprdr;
  DispServerContext* disp;
  bool disp_opened;
  int disp_state;  // 0 not opened, 1 opened, 2 capabilities sent (or failed)
  std::uint32_t colour;
  std::string* clip_text;  // what the server's clipboard holds
  std::mutex* clip_m;
};

PeerContext* ctx_of(rdpContext* c) { return reinterpret_cast<PeerContext*>(c); }

BOOL context_new(freerdp_peer*, rdpContext* c) {
  auto* p = ctx_of(c);
  p->vcm = nullptr;
  p->cliprdr = nullptr;
  p->disp = nullptr;
  p->disp_opened = false;
  p->disp_state = 0;
  // The colour of the first painting, unless a "fill" comes before activation.
  p->colour = 0x202020;
  p->clip_text = new std::string;
  p->clip_m = new std::mutex;
  return TRUE;
}

// The channels go first, because they were created on the channel manager and their callbacks use
// the clipboard text and its mutex. The manager is closed next, and the text and mutex are deleted
// last.
void context_free(freerdp_peer*, rdpContext* c) {
  auto* p = ctx_of(c);
  if (p->disp) {
    // Close belongs to a successful Open; a channel object whose Open failed is just freed.
    if (p->disp_opened) p->disp->Close(p->disp);
    disp_server_context_free(p->disp);
  }
  if (p->cliprdr) {
    p->cliprdr->Stop(p->cliprdr);
    cliprdr_server_context_free(p->cliprdr);
  }
  if (p->vcm) WTSCloseServer(p->vcm);
  delete p->clip_text;
  delete p->clip_m;
}

// Paints the whole desktop in one colour, in tiles of uncompressed surface bits.
void paint(freerdp_peer* client) {
  auto* p = ctx_of(client->context);
  rdpSettings* s = client->settings;
  // The size is read afresh on each call, so the painting after a reactivation covers the new
  // desktop.
  const UINT32 w = s->DesktopWidth, h = s->DesktopHeight;
  constexpr UINT32 tile = 64;
  std::vector<BYTE> pixels(tile * tile * 4);
  for (std::size_t i = 0; i < tile * tile; ++i) {
    // The bytes lie in the order blue, green, red, filler: 0x336699 becomes 99 66 33 FF.
    pixels[i * 4 + 0] = BYTE(p->colour & 0xFF);
    pixels[i * 4 + 1] = BYTE((p->colour >> 8) & 0xFF);
    pixels[i * 4 + 2] = BYTE((p->colour >> 16) & 0xFF);
    pixels[i * 4 + 3] = 0xFF;
  }
  rdpUpdate* update = client->update;
  // Begin and end markers enclose the tiles, so that the client can treat them as one frame.
  SURFACE_FRAME_MARKER marker{SURFACECMD_FRAMEACTION_BEGIN, 1};
  update->SurfaceFrameMarker(client->context, &marker);
  // A desktop of 800 by 600 takes 13 columns and 10 rows, 130 tiles in all; the last column is 800
  // - 768 = 32 pixels wide and the last row 600 - 576 = 24 high. The same pixel buffer serves the
  // cut tiles too, since it holds a single colour.
  for (UINT32 y = 0; y < h; y += tile) {
    for (UINT32 x = 0; x < w; x += tile) {
      SURFACE_BITS_COMMAND cmd{};
      cmd.cmdType = CMDTYPE_SET_SURFACE_BITS;
      cmd.destLeft = x;
      cmd.destTop = y;
      cmd.bmp.bpp = 32;
      cmd.bmp.codecID = RDP_CODEC_ID_NONE;
      cmd.bmp.width = UINT16(std::min(tile, w - x));
      cmd.bmp.height = UINT16(std::min(tile, h - y));
      cmd.destRight = x + cmd.bmp.width;
      cmd.destBottom = y + cmd.bmp.height;
      // A full tile has 64 * 64 * 4 = 16384 bytes, the corner tile of an 800 by 600 desktop 32 *
      // 24 * 4 = 3072.
      cmd.bmp.bitmapDataLength = cmd.bmp.width * cmd.bmp.height * 4;
      cmd.bmp.bitmapData = pixels.data();
      update->SurfaceBits(client->context, &cmd);
    }
  }
  marker.frameAction = SURFACECMD_FRAMEACTION_END;
  update->SurfaceFrameMarker(client->context, &marker);
}

// ---- input ----

BOOL on_keyboard(rdpInput* input, UINT16 flags, UINT16 code) {
  (void)input;
  // Both values are written in decimal, so the release flag 0x8000 reads as 32768.
  report("key " + std::to_string(flags) + " " + std::to_string(code));
  return TRUE;
}
BOOL on_unicode(rdpInput*, UINT16 flags, UINT16 code) {
  report("unicode " + std::to_string(flags) + " " + std::to_string(code));
  return TRUE;
}
BOOL on_mouse(rdpInput*, UINT16 flags, UINT16 x, UINT16 y) {
  report("mouse " + std::to_string(flags) + " " + std::to_string(x) + " " + std::to_string(y));
  return TRUE;
}
BOOL on_extended_mouse(rdpInput*, UINT16 flags, UINT16 x, UINT16 y) {
  report("xmouse " + std::to_string(flags) + " " + std::to_string(x) + " " + std::to_string(y));
  return TRUE;
}
BOOL on_sync(rdpInput*, UINT32 flags) {
  report("sync " + std::to_string(flags));
  return TRUE;
}
// This request and the refresh below are accepted without any action: a client that suppresses
// output still gets frames, and one that asks for a refresh gets no repaint for it.
BOOL on_suppress_output(rdpContext*, BYTE, const RECTANGLE_16*) { return TRUE; }
BOOL on_refresh_rect(rdpContext*, BYTE, const RECTANGLE_16*) { return TRUE; }

// ---- clipboard ----

UINT clip_client_caps(CliprdrServerContext*, const CLIPRDR_CAPABILITIES* caps) {
  // Stays 0 when the client sends no general capability set, so a line is reported in either case.
  UINT32 flags = 0;
  for (UINT32 i = 0; i < caps->cCapabilitiesSets; ++i) {
    const CLIPRDR_CAPABILITY_SET* set = &caps->capabilitySets[i];
    if (set->capabilitySetType == CB_CAPSTYPE_GENERAL)
      flags = reinterpret_cast<const CLIPRDR_GENERAL_CAPABILITY_SET*>(set)->generalFlags;
  }
  report("client-caps " + std::to_string(flags));
  return CHANNEL_RC_OK;
}

UINT clip_temp_dir(CliprdrServerContext*, const CLIPRDR_TEMP_DIRECTORY* dir) {
  report(std::string("client-tempdir ") + dir->szTempDir);
  return CHANNEL_RC_OK;
}

UINT clip_client_format_list(CliprdrServerContext* context, const CLIPRDR_FORMAT_LIST* list) {
  std::string line = "client-formats";
  bool text = false;
  for (UINT32 i = 0; i < list->numFormats; ++i) {
    line += ' ';
    line += std::to_string(list->formats[i].formatId);
    // CF_UNICODETEXT is format 13, so a client that offers 13 and 1 gives "client-formats 13 1"
    // and is then asked for its text.
    if (list->formats[i].formatId == CF_UNICODETEXT) text = true;
  }
  report(line);
  // The list is acknowledged before the data request goes out, so the client has its answer before
  // it must deliver the text.
  CLIPRDR_FORMAT_LIST_RESPONSE response{};
  response.msgType = CB_FORMAT_LIST_RESPONSE;
  response.msgFlags = CB_RESPONSE_OK;
  context->ServerFormatListResponse(context, &response);
  // Like a Windows program that pastes at once: ask for the text.
  if (text) {
    CLIPRDR_FORMAT_DATA_REQUEST request{};
    request.msgType = CB_FORMAT_DATA_REQUEST;
    request.requestedFormatId = CF_UNICODETEXT;
    request.dataLen = 4;  // FreeRDP writes the header's length as given
    context->ServerFormatDataRequest(context, &request);
  }
  return CHANNEL_RC_OK;
}

UINT clip_client_format_data_response(CliprdrServerContext*, const CLIPRDR_FORMAT_DATA_RESPONSE* r) {
  // A refusal gets a line of its own that does not start with "client-text " and its space, so a
  // wait for that prefix does not take it for a text.
  if (r->msgFlags & CB_RESPONSE_FAIL) {
    report("client-text-failed");
    return CHANNEL_RC_OK;
  }
  // The length counts bytes, not UTF-16 units. Escaping keeps a text of several lines on one
  // report line.
  report("client-text " + escape_line_text(halvane::core::utf16le_to_utf8(std::string_view(reinterpret_cast<const char*>(r->requestedFormatData), r->dataLen))));
  return CHANNEL_RC_OK;
}

// Answers a paste in the client. The text is looked up at this moment, so the client gets what the
// latest "clip" command stored, even if it is reacting to an earlier announcement.
UINT clip_client_format_data_request(CliprdrServerContext* context, const CLIPRDR_FORMAT_DATA_REQUEST* r) {
  auto* p = ctx_of(context->rdpcontext);
  report("clip-requested " + std::to_string(r->requestedFormatId));
  CLIPRDR_FORMAT_DATA_RESPONSE response{};
  response.msgType = CB_FORMAT_DATA_RESPONSE;
  std::vector<BYTE> data;
  if (r->requestedFormatId == CF_UNICODETEXT) {
    // The serving loop can replace the text through announce_clip_text, so it is read under the
    // lock. The bytes are copied into `data`, which lives until the response is sent, while `wide`
    // ends with this block.
    std::lock_guard g(*p->clip_m);
    const std::string wide = halvane::core::utf16le_from_utf8(*p->clip_text, true);
    data.assign(wide.begin(), wide.end());
    response.msgFlags = CB_RESPONSE_OK;
  } else {
    // Any other format is refused, with an empty body. The "clip-sent" line below follows a
    // refusal as well.
    response.msgFlags = CB_RESPONSE_FAIL;
  }
  response.dataLen = UINT32(data.size());
  response.requestedFormatData = data.data();
  context->ServerFormatDataResponse(context, &response);
  report("clip-sent");
  return CHANNEL_RC_OK;
}

UINT clip_client_format_list_response(CliprdrServerContext*, const CLIPRDR_FORMAT_LIST_RESPONSE* r) {
  report(std::string("client-format-list-response ") + ((r->msgFlags & CB_RESPONSE_OK) ? "ok" : "fail"));
  return CHANNEL_RC_OK;
}

// Offers a text without sending it: the client hears that Unicode text is available and asks for
// it later, through clip_client_format_data_request. Without a clipboard channel the text is not
// stored and "no-clipboard" is reported.
void announce_clip_text(PeerContext* p, const std::string& text) {
  if (!p->cliprdr) return report("no-clipboard");
  {
    // The text is stored before the format list goes out, because the client may ask for it
    // straight away.
    std::lock_guard g(*p->clip_m);
    *p->clip_text = text;
  }
  CLIPRDR_FORMAT format{CF_UNICODETEXT, nullptr};
  CLIPRDR_FORMAT_LIST list{};
  list.msgType = CB_FORMAT_LIST;
  list.numFormats = 1;
  list.formats = &format;
  p->cliprdr->ServerFormatList(p->cliprdr, &list);
}

// ---- display control ----

UINT on_layout(DispServerContext* context, const DISPLAY_CONTROL_MONITOR_LAYOUT_PDU* pdu) {
  // An empty layout is reported and leaves the size alone. Otherwise the first monitor alone
  // decides the new size, however many the client lists.
  if (pdu->NumMonitors < 1) return report("layout-empty"), CHANNEL_RC_OK;
  const auto& m = pdu->Monitors[0];
  report("layout " + std::to_string(m.Width) + " " + std::to_string(m.Height) + " " + std::to_string(m.Orientation) +
         " " + std::to_string(m.Flags));
  // Windows answers a layout with a deactivation-reactivation at the new size.
  (void)context;
  // The resize is queued and not done here, so it runs in the serving loop like a "reactivate"
  // from standard input. A monitor of 1280 by 720 queues "reactivate 1280 720".
  commands.push("reactivate " + std::to_string(m.Width) + " " + std::to_string(m.Height));
  return CHANNEL_RC_OK;
}

// Opens Display Control once the dynamic channels are up, then sends its capabilities
// (retried on later rounds while the channel is still being created).
void open_dynamic_channels(PeerContext* p) {
  // The serving loop calls this on each round after activation, so returning early just means
  // trying again on the next one. State 2 is final, for success and failure alike.
  if (p->disp_state == 2 || !WTSVirtualChannelManagerIsChannelJoined(p->vcm, "drdynvc")) return;
  if (WTSVirtualChannelManagerGetDrdynvcState(p->vcm) != DRDYNVC_STATE_READY) return;
  if (p->disp_state == 0) {
    p->disp = disp_server_context_new(p->vcm);
    if (!p->disp) {
      p->disp_state = 2;
      return report("disp-failed");
    }
    // The limits and the layout callback are filled in before Open, so they are in place when the
    // first message arrives.
    p->disp->rdpcontext = &p->base;
    p->disp->custom = p;
    p->disp->MaxNumMonitors = 16;
    p->disp->MaxMonitorAreaFactorA = 8192;
    p->disp->MaxMonitorAreaFactorB = 8192;
    p->disp->DispMonitorLayout = on_layout;
    if (p->disp->Open(p->disp) != CHANNEL_RC_OK) {
      p->disp_state = 2;
      return report("disp-failed");
    }
    p->disp_opened = true;
    p->disp_state = 1;
  }
  // When this fails the state stays 1, and the next round repeats this step without creating the
  // channel again.
  if (p->disp->DisplayControlCaps(p->disp) == CHANNEL_RC_OK) {
    p->disp_state = 2;
    report("disp-ready");
  }
}

// ---- connection ----

BOOL post_connect(freerdp_peer* client) {
  auto* p = ctx_of(client->context);
  report("connected");
  // A client that did not join the clipboard channel leaves `cliprdr` null, which
  // announce_clip_text checks for.
  if (WTSVirtualChannelManagerIsChannelJoined(p->vcm, CLIPRDR_SVC_CHANNEL_NAME)) {
    p->cliprdr = cliprdr_server_context_new(p->vcm);
    if (p->cliprdr) {
      p->cliprdr->rdpcontext = &p->base;
      p->cliprdr->custom = p;
      p->cliprdr->useLongFormatNames = TRUE;
      p->cliprdr->streamFileClipEnabled = FALSE;
      p->cliprdr->autoInitializationSequence = TRUE;
      // The callbacks are set before Start, since client messages can come in as soon as the
      // channel runs.
      p->cliprdr->ClientCapabilities = clip_client_caps;
      p->cliprdr->TempDirectory = clip_temp_dir;
      p->cliprdr->ClientFormatList = clip_client_format_list;
      p->cliprdr->ClientFormatListResponse = clip_client_format_list_response;
      p->cliprdr->ClientFormatDataRequest = clip_client_format_data_request;
      p->cliprdr->ClientFormatDataResponse = clip_client_format_data_response;
      // A failed start is reported, but the connection goes on without a working clipboard.
      if (p->cliprdr->Start(p->cliprdr) != CHANNEL_RC_OK) report("clipboard-failed");
      else report("clipboard-started");
    }
  }
  return TRUE;
}

// Runs after the first activation and again after each reactivation, so both report the size in
// force and repaint the desktop.
BOOL activate(freerdp_peer* client) {
  report("activated " + std::to_string(client->settings->DesktopWidth) + " " +
         std::to_string(client->settings->DesktopHeight));
  paint(client);
  return TRUE;
}

// Looks after one client from its context to its release, on a thread of its own. The callbacks
// above run as the loop feeds FreeRDP, and commands are carried out between rounds.
void serve(freerdp_peer* client) {
  // The size and the two callbacks must be set before freerdp_peer_context_new, which allocates
  // that many bytes and calls context_new.
  client->ContextSize = sizeof(PeerContext);
  client->ContextNew = context_new;
  client->ContextFree = context_free;
  if (!freerdp_peer_context_new(client)) return freerdp_peer_free(client);
  auto* p = ctx_of(client->context);
  rdpSettings* s = client->settings;
  freerdp_settings_set_string(s, FreeRDP_CertificateFile, cert_file.c_str());
  freerdp_settings_set_string(s, FreeRDP_PrivateKeyFile, key_file.c_str());
  // Exactly one of the two security kinds is on, and NLA is off either way.
  s->RdpSecurity = standard_security_only ? TRUE : FALSE;
  s->TlsSecurity = standard_security_only ? FALSE : TRUE;
  s->NlaSecurity = FALSE;
  s->ColorDepth = 32;
  // paint() sends surface bits between frame markers, so both have to be enabled in the settings.
  s->SurfaceCommandsEnabled = TRUE;
  s->FrameMarkerCommandEnabled = TRUE;
  s->SurfaceFrameMarkerEnabled = TRUE;
  s->RefreshRect = TRUE;
  s->SuppressOutput = TRUE;
  s->SupportDisplayControl = TRUE;
  s->DesktopResize = TRUE;
  client->PostConnect = post_connect;
  client->Activate = activate;
  client->input->KeyboardEvent = on_keyboard;
  client->input->UnicodeKeyboardEvent = on_unicode;
  client->input->MouseEvent = on_mouse;
  client->input->ExtendedMouseEvent = on_extended_mouse;
  client->input->SynchronizeEvent = on_sync;
  client->update->SuppressOutput = on_suppress_output;
  client->update->RefreshRect = on_refresh_rect;
  // A small buffer fills soon after the server stops reading, so the client's own sends back up
  // after little data.
  if (small_receive_buffer) {
    const int size = 4096;
    setsockopt(client->sockfd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  client->Initialize(client);
  // The parameter is typed as a string, but FreeRDP takes the context pointer through it. The
  // channel manager must exist before the loop, as post_connect and each round use it.
  p->vcm = WTSOpenServerA(reinterpret_cast<LPSTR>(client->context));
  bool stalled = false;
  while (!commands.quit) {
    // Room for at most 32 handles from the peer, one from the channel manager and one for the
    // commands: 34 at the most.
    HANDLE handles[40];
    DWORD count = 0;
    // Once stalled, the loop waits for commands alone and leaves the socket unread, so the
    // connection stays open while the client's data piles up. "terminate" and "quit" still work.
    if (!stalled) {
      count = client->GetEventHandles(client, handles, 32);
      if (count == 0) break;
      handles[count++] = WTSVirtualChannelManagerGetEventHandle(p->vcm);
    }
    handles[count++] = commands.event;
    // The wait ends after 100 ms even without an event, so that a channel that is not ready yet
    // gets another try.
    WaitForMultipleObjects(count, handles, FALSE, 100);
    if (!stalled) {
      if (!client->CheckFileDescriptor(client)) break;
      if (!WTSVirtualChannelManagerCheckFileDescriptor(p->vcm)) break;
      if (client->activated) open_dynamic_channels(p);
    }
    std::string line;
    bool done = false;
    // Takes all queued commands in one round. After "terminate" it stops, and whatever is left
    // stays for the next client.
    while (!done && commands.pop(line)) {
      if (line.rfind("fill ", 0) == 0) {
        // The digits are read as hexadecimal. Before activation the colour is just remembered, and
        // activate() paints it later.
        p->colour = std::stoul(line.substr(5), nullptr, 16);
        if (client->activated) paint(client);
      } else if (line.rfind("reactivate ", 0) == 0) {
        unsigned w = 0, h = 0;
        // Skips the 11 characters of "reactivate ".
        std::sscanf(line.c_str() + 11, "%u %u", &w, &h);
        s->DesktopWidth = w;
        s->DesktopHeight = h;
        // Starts the deactivation and reactivation; the painting at the new size comes from
        // activate() once the client has gone through it.
        client->update->DesktopResize(client->context);
      } else if (line == "terminate") {
        // The reason is set before Close, which passes it on to the client.
        freerdp_set_error_info(client->context->rdp, ERRINFO_LOGOFF_BY_USER);
        client->Close(client);
        done = true;
      } else if (line == "stall") {
        stalled = true;
        report("stalled");
      } else if (line.rfind("clip ", 0) == 0) {
        announce_clip_text(p, unescape_line_text(line.substr(5)));
      } else if (line.rfind("pointer ", 0) == 0 && client->activated) {
        // Before activation a "pointer" or "animate" command matches no branch and is dropped,
        // unlike "fill", whose colour is kept.
        POINTER_POSITION_UPDATE position{};
        std::sscanf(line.c_str() + 8, "%u %u", &position.xPos, &position.yPos);
        client->update->pointer->PointerPosition(client->context, &position);
        report("pointer-sent " + std::to_string(position.xPos) + " " + std::to_string(position.yPos));
      } else if (line.rfind("animate ", 0) == 0 && client->activated) {
        std::size_t used = 0;
        const unsigned count = unsigned(std::stoul(line.substr(8), &used));
        // For "animate 600 stamped" the number takes up 3 characters, so the rest starts at 8 + 3
        // = 11 and is " stamped".
        const bool stamped = line.substr(8 + used) == " stamped";
        auto next = std::chrono::steady_clock::now();
        // The first frame is 5A5A5A and the second 59EBAD. Checking `quit` on each frame lets a
        // long animation stop early.
        for (unsigned i = 0; i < count && !commands.quit; ++i) {
          std::this_thread::sleep_until(next);
          // The next time is counted from the schedule and not from now, so a late frame is
          // followed by shorter waits. A step is 16666 microseconds, which makes 600 frames last
          // about ten seconds.
          next += std::chrono::microseconds(1'000'000 / 60);
          // Every frame another colour, none of them the one before.
          p->colour = ((i * 0x3B1F7u) ^ 0x5A5A5Au) & 0xFFFFFFu;
          paint(client);
          if (stamped) {
            char painted[64];
            // The system clock is used here, not the steady one that paces the frames, so that
            // another process can compare the stamp with its own wall clock.
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            std::snprintf(painted, sizeof painted, "painted %06X %lld", p->colour, static_cast<long long>(us));
            report(painted);
          }
          // The outer loop stands still during an animation, so the client's input is handled here
          // between frames. A failure ends the animation, and the commands left in the queue are
          // still worked through.
          if (!client->CheckFileDescriptor(client)) break;
        }
        // Six hex digits and the terminator need 7 characters. With a count of 0 the colour
        // already in use is named.
        char last[8];
        std::snprintf(last, sizeof last, "%06X", p->colour);
        report(std::string("animated ") + last);
      }
    }
    if (done) break;
  }
  client->Disconnect(client);
  report("closed");
  // Frees the context through context_free, which still needs the channel objects; the peer itself
  // is released last.
  freerdp_peer_context_free(client);
  freerdp_peer_free(client);
}

BOOL peer_accepted(freerdp_listener*, freerdp_peer* client) {
  // Each client gets its own thread, so the accept loop goes on at once. The thread is detached
  // and owns the peer, which serve() frees.
  std::thread(serve, client).detach();
  return TRUE;
}

}  // namespace

// Sets up FreeRDP, accepts clients on this thread and reads commands on a second one. SIGPIPE is
// ignored so that writing to a connection the client has dropped returns an error and does not end
// the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int port = 0;
  // Handles the options that take a value, so it stops one short of the end: a last "--port" with
  // nothing after it is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port") port = std::atoi(argv[++i]);
    else if (a == "--cert") cert_file = argv[++i];
    else if (a == "--key") key_file = argv[++i];
  }
  // The switches take no value and may stand last, so they get a pass of their own over all
  // arguments.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--small-receive-buffer") small_receive_buffer = true;
    if (std::string(argv[i]) == "--standard-security-only") standard_security_only = true;
  }
  // A port that is not a number becomes 0 in atoi and ends here too.
  if (!port || cert_file.empty() || key_file.empty()) {
    std::fprintf(stderr, "usage: %s --port N --cert FILE --key FILE [--small-receive-buffer]\n", argv[0]);
    return 2;
  }
  // FreeRDP's own log goes to standard output too: keep it to errors, so that the
  // lines there are (almost all) this server's reports.
  WLog_SetLogLevel(WLog_GetRoot(), WLOG_ERROR);
  winpr_InitializeSSL(WINPR_SSL_INIT_DEFAULT);
  // The WTS calls go through this table, so it must be registered before the first client reaches
  // serve().
  WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
  freerdp_listener* listener = freerdp_listener_new();
  listener->PeerAccepted = peer_accepted;
  if (!listener->Open(listener, "127.0.0.1", UINT16(port))) {
    std::fprintf(stderr, "cannot listen on %d\n", port);
    return 1;
  }
  // Printed after the listener is open: the driver waits for this line before it lets a test
  // connect.
  report("listening " + std::to_string(port));
  std::thread([] {
    std::string line;
    // The loop also ends when standard input closes, so the server does not outlive a driver that
    // has died.
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      commands.push(line);
    }
    commands.quit = true;
    // Wakes a serving loop at once, so it need not wait out its 100 ms.
    SetEvent(commands.event);
  }).detach();
  while (!commands.quit) {
    HANDLE handles[32];
    DWORD count = listener->GetEventHandles(listener, handles, 32);
    if (count == 0) break;
    // This wait does not include the command event, so the limit of 100 ms is what lets the loop
    // notice `quit`.
    WaitForMultipleObjects(count, handles, FALSE, 100);
    if (!listener->CheckFileDescriptor(listener)) break;
  }
  listener->Close(listener);
  freerdp_listener_free(listener);
  return 0;
}
