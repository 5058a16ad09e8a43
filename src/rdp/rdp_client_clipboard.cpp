// The session's clipboard channel (CLIPRDR): what the server sends goes to the
// session's clipboard backend, what the local clipboard does goes to the server.

#include "core/log.h"
#include "rdp/rdp_client_session.h"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

namespace halvane::rdp::client {

// ---- the clipboard channel: what the server sends goes to the session's backend ----
// (these run on FreeRDP's clipboard channel thread; the backend only posts and routes)

namespace {

// Carries clipboard traffic both ways between the CLIPRDR channel and the session's backend. The
// callbacks find their session through the channel's custom pointer, which must hold the
// SessionRun and a live backend before the first message arrives. Local requests come in through
// one function that turns each message into PDUs. The two directions share clipboard_state: it
// becomes Ready when the server accepts a format list, and until then pastes and data replies are
// dropped and a local copy sends the opening sequence.
SessionRun* run_of(CliprdrClientContext* c) { return static_cast<SessionRun*>(c->custom); }

}  // namespace

// The backend is asked for its formats here; no PDU is sent from this callback. Capabilities go
// out later, with the first InitiateCopy handled by clipboard_backend_request.
UINT on_clipboard_monitor_ready(CliprdrClientContext* c, const CLIPRDR_MONITOR_READY*) {
  run_of(c)->clipboard_backend->on_request_format_list();
  return CHANNEL_RC_OK;
}

// Acknowledges the server's list before the backend sees it. A failed acknowledgement does not
// stop the list from being passed on; its error code is returned afterwards.
UINT on_clipboard_server_format_list(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list) {
  CLIPRDR_FORMAT_LIST_RESPONSE response{};
  response.msgType = CB_FORMAT_LIST_RESPONSE;
  response.msgFlags = CB_RESPONSE_OK;
  const UINT rc = c->ClientFormatListResponse(c, &response);
  std::vector<ClipboardFormat> formats;
  for (UINT32 i = 0; i < list->numFormats; ++i) {
    ClipboardFormat f;
    f.id = list->formats[i].formatId;
    // A format without a name keeps its name unset, which differs from an empty name.
    if (list->formats[i].formatName) f.name = list->formats[i].formatName;
    formats.push_back(std::move(f));
  }
  run_of(c)->clipboard_backend->on_remote_copy(formats);
  return rc;
}

// The only place that makes the channel Ready. A refusal leaves the state as it was, so a refused
// first list keeps the channel in Initialization and the next local copy repeats the whole opening
// sequence.
UINT on_clipboard_format_list_response(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST_RESPONSE* response) {
  if (response->msgFlags & CB_RESPONSE_OK) run_of(c)->clipboard_state = ClipboardChannelState::Ready;
  return CHANNEL_RC_OK;
}

UINT on_clipboard_data_request(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* request) {
  run_of(c)->clipboard_backend->on_format_data_request(request->requestedFormatId);
  return CHANNEL_RC_OK;
}

// Success is judged by the fail flag alone: a response with no bytes and no fail flag reaches the
// backend as a successful, empty one.
UINT on_clipboard_data_response(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* response) {
  std::vector<std::uint8_t> data;
  if (response->requestedFormatData && response->dataLen)
    data.assign(response->requestedFormatData, response->requestedFormatData + response->dataLen);
  run_of(c)->clipboard_backend->on_format_data_response(!(response->msgFlags & CB_RESPONSE_FAIL), std::move(data));
  return CHANNEL_RC_OK;
}

// Drives the session's clipboard channel for one message of the local clipboard;
// FreeRDP's channel writes the PDUs out on this thread's next round. Fails (ending the
// session) only when the channel refuses to build a PDU.
core::Result<void> clipboard_backend_request(SessionRun& run, const ClipboardBackendMessage& message) {
  // Without a channel or backend the message is dropped as a success, because an error returned
  // from here would end the session.
  CliprdrClientContext* c = run.cliprdr;
  if (!c || !run.clipboard_backend) {
    log::debug(kRdpLog, "[rdp] clipboard message ignored: CLIPRDR channel unavailable");
    return {};
  }
  using Kind = ClipboardBackendMessage::Kind;
  // Read once, so one message is handled under one state even if the channel thread sets Ready
  // meanwhile.
  const bool ready = run.clipboard_state == ClipboardChannelState::Ready;
  switch (message.kind) {
    case Kind::Error:
      log::warn(kRdpLog, "[rdp] clipboard backend error: {}", message.error);
      return {};
    case Kind::InitiatePaste: {
      if (!ready) {
        log::warn(kRdpLog, "[rdp] clipboard paste ignored: the clipboard channel is not ready");
        return {};
      }
      CLIPRDR_FORMAT_DATA_REQUEST request{};
      request.msgType = CB_FORMAT_DATA_REQUEST;
      request.requestedFormatId = message.format_id;
      // The request's body is just the 32-bit format id, hence four bytes.
      request.dataLen = 4;
      if (const UINT rc = c->ClientFormatDataRequest(c, &request); rc != CHANNEL_RC_OK)
        return core::err(fmt::format("clipboard channel encode failed: error {:#x}", rc));
      return {};
    }
    case Kind::FormatData: {
      if (!ready) {
        log::warn(kRdpLog, "[rdp] clipboard data ignored: the clipboard channel is not ready");
        return {};
      }
      CLIPRDR_FORMAT_DATA_RESPONSE response{};
      response.msgType = CB_FORMAT_DATA_RESPONSE;
      // A failed local read is still answered, with the fail flag, length 0 and no data, so the
      // server's request does not stay open.
      response.msgFlags = message.success ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
      response.dataLen = message.success ? static_cast<UINT32>(message.data.size()) : 0;
      // Points into the message's own buffer, which must stay alive through the call below.
      response.requestedFormatData = message.success ? message.data.data() : nullptr;
      if (const UINT rc = c->ClientFormatDataResponse(c, &response); rc != CHANNEL_RC_OK)
        return core::err(fmt::format("clipboard channel encode failed: error {:#x}", rc));
      return {};
    }
    case Kind::InitiateCopy: {
      // Until the server has accepted a list, each copy sends capabilities, temporary directory
      // and format list, in that order. Two copies made before the first acceptance therefore send
      // all three twice; once Ready, only the list goes out.
      if (!ready) {
        CLIPRDR_GENERAL_CAPABILITY_SET general{};
        general.capabilitySetType = CB_CAPSTYPE_GENERAL;
        general.capabilitySetLength = CB_CAPSTYPE_GENERAL_LEN;
        general.version = CB_CAPS_VERSION_2;
        general.generalFlags = CB_USE_LONG_FORMAT_NAMES;
        CLIPRDR_CAPABILITIES caps{};
        caps.msgType = CB_CLIP_CAPS;
        caps.cCapabilitiesSets = 1;
        // The general set begins with the same type and length fields as the generic set, so the
        // channel can read it through this pointer.
        caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET*>(&general);
        if (const UINT rc = c->ClientCapabilities(c, &caps); rc != CHANNEL_RC_OK)
          return core::err(fmt::format("clipboard initiate copy failed: capabilities error {:#x}", rc));
        CLIPRDR_TEMP_DIRECTORY dir{};
        dir.msgType = CB_TEMP_DIRECTORY;
        const std::string temp = run.clipboard_backend->temporary_directory();
        // Copies at most one byte less than the array; as dir starts zeroed, a longer path is cut
        // but still terminated.
        std::strncpy(dir.szTempDir, temp.c_str(), sizeof dir.szTempDir - 1);
        if (const UINT rc = c->TempDirectory(c, &dir); rc != CHANNEL_RC_OK)
          return core::err(fmt::format("clipboard initiate copy failed: temporary directory error {:#x}", rc));
      }
      std::vector<std::string> names;
      std::vector<CLIPRDR_FORMAT> formats;
      // The formats below keep raw pointers into these strings. Without the reserve, a growing
      // vector would move them, and short names stored inside the string objects would leave
      // dangling pointers.
      names.reserve(message.formats.size());
      for (const auto& f : message.formats) {
        names.push_back(f.name.value_or(""));
        // An unnamed format still takes a slot in names but is sent with a null name.
        formats.push_back(CLIPRDR_FORMAT{f.id, f.name ? names.back().data() : nullptr});
      }
      CLIPRDR_FORMAT_LIST list{};
      list.msgType = CB_FORMAT_LIST;
      list.numFormats = static_cast<UINT32>(formats.size());
      list.formats = formats.data();
      if (const UINT rc = c->ClientFormatList(c, &list); rc != CHANNEL_RC_OK)
        return core::err(fmt::format("clipboard initiate copy failed: format list error {:#x}", rc));
      return {};
    }
  }
  return {};
}

}  // namespace halvane::rdp::client
