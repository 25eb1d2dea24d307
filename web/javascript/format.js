// Texts for sizes, speeds, times and the torrent states of the daemon's answers.

export const STATUS_CHECK_WAIT = 1;
export const STATUS_CHECK = 2;
export const STATUS_DOWNLOAD = 4;
export const STATUS_SEED = 8;
export const STATUS_STOPPED = 16;

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

export function size(bytes) {
  if (!(bytes > 0)) return "0 B";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? value : value.toFixed(value < 10 ? 2 : value < 100 ? 1 : 0)} ${UNITS[unit]}`;
}

export function speed(bytesPerSecond) {
  return bytesPerSecond > 0 ? `${size(bytesPerSecond)}/s` : "";
}

export function eta(seconds) {
  if (!(seconds >= 0)) return "";
  if (seconds < 60) return `${seconds} s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)} h ${Math.floor((seconds % 3600) / 60)} min`;
  return `${Math.floor(seconds / 86400)} d ${Math.floor((seconds % 86400) / 3600)} h`;
}

// The daemon sends ratios as text; -1 means none yet and -2 means infinite.
export function ratio(text) {
  const value = Number.parseFloat(text);
  if (value === -2) return "∞";
  if (!(value >= 0)) return "—";
  return value.toFixed(2);
}

export function date(seconds) {
  return seconds > 0 ? new Date(seconds * 1000).toLocaleString() : "—";
}

// The share of its metainfo that a torrent from a magnet link has fetched, 0 to 1; null for a
// torrent that has its metainfo (or a daemon that does not tell).
export function metadataFetched(t) {
  const share = Number.parseFloat(t.metadataPercentComplete);
  return share < 1 ? Math.max(share, 0) : null;
}

// The share of the wanted bytes that we have, 0 to 1; a torrent that wants nothing is done,
// unless it does not know its files yet.
export function done(t) {
  if (metadataFetched(t) !== null) return 0;
  return t.sizeWhenDone > 0 ? (t.sizeWhenDone - t.leftUntilDone) / t.sizeWhenDone : 1;
}

export function percent(fraction) {
  const value = Math.floor(fraction * 1000) / 10;
  return `${value.toFixed(value === 100 || value === 0 ? 0 : 1)}%`;
}

export function statusText(t) {
  switch (t.status) {
    case STATUS_CHECK_WAIT:
      return "Waiting to verify";
    case STATUS_CHECK:
      return `Verifying ${percent(Number.parseFloat(t.recheckProgress) || 0)}`;
    case STATUS_DOWNLOAD:
      return metadataFetched(t) !== null ? `Metadata ${percent(metadataFetched(t))}` : "Downloading";
    case STATUS_SEED:
      return "Seeding";
    case STATUS_STOPPED:
      return "Stopped";
    default:
      return "";
  }
}
