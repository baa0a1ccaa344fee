import { Laptop, Monitor, Smartphone } from "lucide-react";
import { describe, expect, it } from "vitest";
import type { ChatMessage, ReceivedFile, TransferTask } from "../../api/types";
import { message, task } from "../../test/fixtures";
import { cardLocalPath, deviceIconStyle, isPeerPresent, isPreviewableImage } from "./chatRules";

describe("isPeerPresent", () => {
  const now = 1_700_000_100_000;
  it.each([
    ["seen just now", now, true],
    ["29 s ago", now - 29_000, true],
    ["29.999 s ago", now - 29_999, true],
    ["30 s ago", now - 30_000, false],
    ["an hour ago", now - 3_600_000, false],
    ["never (0)", 0, false],
  ])("%s", (_label, lastSeen, present) => {
    expect(isPeerPresent(lastSeen, now)).toBe(present);
  });
});

describe("deviceIconStyle", () => {
  it.each([
    ["android", Smartphone, "text-emerald-500"],
    ["pc_windows", Monitor, "text-amber-500"],
    ["pc_mac", Laptop, "text-violet-500"],
    ["pc_linux", Monitor, "text-stone-500"],
    ["unknown", Monitor, "text-stone-500"],
    ["toaster", Monitor, "text-stone-500"],
  ])("%s", (type, icon, tone) => {
    expect(deviceIconStyle(type)).toEqual({ icon, tone });
  });
});

describe("isPreviewableImage", () => {
  it.each([
    ["IMG_2041.JPG", "application/octet-stream", true],
    ["a.jpeg", "", true],
    ["scan.webp", "", true],
    ["x.avif", "", true],
    ["raw-camera-file", "image/x-canon-cr2", true],
    ["report.pdf", "application/pdf", false],
    ["png", "", true],
    ["archive.png.zip", "application/zip", false],
    ["notes.", "", false],
  ])("%s (%s)", (name, type, previewable) => {
    expect(isPreviewableImage(name, type)).toBe(previewable);
  });
});

describe("cardLocalPath", () => {
  const card = (over: Partial<ChatMessage> = {}) =>
    message({
      type: "file_card",
      content: "",
      fileMetadata: { fileId: "f-9", fileName: "a.png", fileSize: 10, fileType: "image/png" },
      ...over,
    });
  const received = (over: Partial<ReceivedFile> = {}): ReceivedFile => ({
    fileId: "f-9",
    fileName: "a.png",
    fileSize: 10,
    fileType: "image/png",
    createdAt: 1,
    fromDeviceId: "cv-peer-0001",
    fromDeviceName: "peer",
    savedPath: "/saved/a.png",
    sha256: "",
    exists: true,
    ...over,
  });
  const sent = (over: Partial<TransferTask> = {}) => task({ fileId: "f-9", localPath: "/sent/a.png", ...over });

  it.each<[string, ChatMessage, ReceivedFile[], TransferTask[], string | null]>([
    ["its own path first", card({ localPath: "/own/a.png" }), [received()], [sent()], "/own/a.png"],
    ["the received file that exists", card(), [received()], [sent()], "/saved/a.png"],
    ["the first that exists of one id's entries", card(), [received({ exists: false, savedPath: "/old/a.png" }), received({ savedPath: "/new/a.png" })], [sent()], "/new/a.png"],
    ["a moved received file gives way to the transfer", card(), [received({ exists: false })], [sent()], "/sent/a.png"],
    ["another file id is not taken", card(), [received({ fileId: "f-1" })], [sent({ fileId: "f-1" })], null],
    ["a transfer without a path gives none", card(), [received({ exists: false })], [sent({ localPath: undefined })], null],
    ["no file id, no path", card({ fileMetadata: undefined }), [received()], [sent()], null],
  ])("%s", (_label, msg, files, tasks, expected) => {
    expect(cardLocalPath(msg, files, tasks)).toBe(expected);
  });
});
