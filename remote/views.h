// The texts quenlit-remote prints for the daemon's answers: the torrent list, the details, the
// file lists and the peer lists, and the size, ratio, time-span and status texts they use.
#pragma once

#include <cstdint>
#include <string>

struct ql_benc;

// The tags of the display requests; the answer's tag picks the view that prints it.
enum RemoteView { VIEW_LIST = 0, VIEW_DETAILS = 1, VIEW_FILES = 2, VIEW_PEERS = 3 };

// `text` from the daemon's answer (names, messages, client names: written by strangers) made
// safe for a terminal (ql_strTerminalSafe) and kept to one line, so that it can neither
// rewrite the terminal nor forge lines of the output.
std::string remotePrintableText(const char* text);
// "None", "1,023 bytes", "1.5 KB", "2.0 MB" or "3.1 GB".
std::string remoteSizeText(int64_t bytes);
// a to b: "None" for 0 to 0, "Infinity" for anything else to 0, else two, one or no decimals.
std::string remoteRatioText(double a, double b);
// "Unknown" for a negative span, else seconds, minutes, hours or days.
std::string remoteTimeSpanText(int64_t seconds);
// What a torrent of the answer is doing, from its "status" and activity; empty for an
// unknown status.
std::string remoteStatusText(const ql_benc* torrent);

// The text of one view for an answer's "arguments" dictionary.
std::string remoteViewText(RemoteView view, const ql_benc* arguments);
