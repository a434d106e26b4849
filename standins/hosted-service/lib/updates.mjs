// The update feed's files under /updates/, read from one directory: simple names only, no
// dot files, nothing that resolves outside the directory, regular files only.
import fs from "node:fs";
import path from "node:path";

export const contentTypes = {
  ".json": "application/json",
  ".xml": "application/xml",
  ".zip": "application/zip",
  ".gz": "application/gzip",
  ".tgz": "application/gzip",
  ".xz": "application/x-xz",
  ".tar": "application/x-tar",
  ".dmg": "application/x-apple-diskimage",
  ".txt": "text/plain; charset=utf-8",
  ".sig": "application/octet-stream",
  ".png": "image/png",
};

// Anything else goes out as bytes: a page served from here must never run as this origin's.
export function contentTypeFor(name) {
  return contentTypes[path.extname(name).toLowerCase()] ?? "application/octet-stream";
}

const maxDepth = 4;
const segmentPattern = /^[A-Za-z0-9_+-][A-Za-z0-9 ._+-]{0,127}$/;

// The names below /updates/ that the raw request path (before any "?") asks for, decoded, or
// null when it is not a plain file path: empty, "." or ".." segments, dot files, separators
// or other characters in a name, or too deep.
export function updateSegments(rawPath) {
  if (!rawPath.startsWith("/updates/")) return null;
  const raw = rawPath.slice("/updates/".length).split("/");
  if (raw.length > maxDepth) return null;
  const segments = [];
  for (const part of raw) {
    let name;
    try {
      name = decodeURIComponent(part);
    } catch {
      return null;
    }
    if (!segmentPattern.test(name) || name.includes("..")) return null;
    segments.push(name);
  }
  return segments;
}

// Opens the file the segments name below root: {fd, size, mtime, type}, or null when there is
// no such regular file inside root (a link may point within root, never out of it).
export function openUpdate(root, segments) {
  let base;
  let real;
  try {
    base = fs.realpathSync(root);
    real = fs.realpathSync(path.join(base, ...segments));
  } catch {
    return null;
  }
  if (!real.startsWith(base + path.sep)) return null;
  let fd;
  try {
    fd = fs.openSync(real, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  } catch {
    return null;
  }
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile()) {
      fs.closeSync(fd);
      return null;
    }
    return { fd, size: st.size, mtime: st.mtime, type: contentTypeFor(real) };
  } catch {
    fs.closeSync(fd);
    return null;
  }
}
