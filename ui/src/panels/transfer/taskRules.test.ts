import { describe, expect, it } from "vitest";
import type { TransferDirection, TransferStatus } from "../../api/types";
import { fileKind, taskActions, taskStatusLabel, taskStatusTone } from "./taskRules";

type Row = [TransferStatus, TransferDirection, boolean | undefined, string, string, string, string[]];

// status, direction, hashVerified → label (at 42 %), chip tone, bar, actions
const rows: Row[] = [
  ["completed", "download", true, "传输已完成", "emerald", "bg-emerald-500", ["delete"]],
  ["completed", "upload", undefined, "传输已完成", "emerald", "bg-emerald-500", ["delete"]],
  ["completed", "download", false, "校验未通过", "rose", "bg-rose-500", ["delete"]],
  ["paused", "upload", undefined, "已暂停 (可续传)", "amber", "bg-amber-500", ["resume", "cancel"]],
  ["paused", "download", undefined, "已暂停 (可续传)", "amber", "bg-amber-500", ["cancel"]],
  // A failed upload offers resume, cancel and delete together; a bad digest keeps the failed look.
  ["failed", "upload", false, "传输中断 (待重试)", "rose", "bg-rose-500", ["resume", "cancel", "delete"]],
  ["failed", "download", undefined, "传输中断 (待重试)", "rose", "bg-rose-500", ["cancel", "delete"]],
  ["cancelled", "upload", undefined, "已取消", "rose", "bg-rose-500", ["delete"]],
  ["negotiating", "upload", undefined, "计算哈希并协商中...", "emerald", "bg-emerald-600", ["cancel"]],
  ["pending", "download", undefined, "等待你确认接收", "amber", "bg-amber-500", ["accept", "reject"]],
  ["pending", "upload", undefined, "等待对端确认", "amber", "bg-amber-500", ["cancel"]],
  ["transferring", "upload", undefined, "传输中 · 42%", "emerald", "bg-emerald-600", ["pause", "cancel"]],
  // Downloads are never paused or resumed from here.
  ["transferring", "download", undefined, "传输中 · 42%", "emerald", "bg-emerald-600", ["cancel"]],
];

describe("task status rules", () => {
  it.each(rows)("%s %s (hash %s)", (status, direction, hashVerified, label, tone, bar, actions) => {
    const task = { status, direction, hashVerified };
    expect(taskStatusLabel(task, 42)).toBe(label);
    expect(taskStatusTone(task)).toEqual({ tone, bar });
    expect(taskActions(task)).toEqual(actions);
  });
});

describe("fileKind", () => {
  it.each([
    ["holiday.JPG", "image"],
    ["scan.heic", "image"],
    ["clip.final.webm", "video"],
    ["backup.tar.gz", "archive"],
    ["7z", "archive"], // a name without "." is taken whole
    ["app-release.apk", "package"],
    ["main.rs", "code"],
    ["page.html", "code"],
    ["季度报告.pdf", "text"],
    ["README", "text"],
    ["archive.", "text"],
    ["constructor", "text"], // not an inherited property of the lookup table
  ])("%s → %s", (name, kind) => {
    expect(fileKind(name)).toBe(kind);
  });
});
