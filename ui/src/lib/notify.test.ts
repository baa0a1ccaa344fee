import { beforeEach, describe, expect, it } from "vitest";
import { notifyDesktop, resetNotificationPermission } from "./notify";
import { createFakeBridge } from "../test/fakeBridge";

describe("notifyDesktop", () => {
  beforeEach(() => resetNotificationPermission());

  it.each([
    // focused, visible, granted, answer to the request, shown
    [true, true, true, "granted", false],
    [false, true, true, "granted", true],
    [true, false, true, "granted", true],
    [false, false, false, "granted", true],
    [false, false, false, "denied", false],
    [false, false, false, "default", false],
  ] as const)("focused %s visible %s granted %s answer %s: shown %s", async (focused, visible, granted, answer, shown) => {
    const fake = createFakeBridge();
    Object.assign(fake.state, { focused, visible, permissionGranted: granted, permissionAnswer: answer });
    fake.install();
    await notifyDesktop("已接收文件", "a.txt · 来自 设备甲");
    expect(fake.notifications).toEqual(shown ? [{ title: "已接收文件", body: "a.txt · 来自 设备甲" }] : []);
  });

  it("asks for the permission once", async () => {
    const fake = createFakeBridge();
    Object.assign(fake.state, { focused: false, permissionGranted: false, permissionAnswer: "denied" });
    fake.install();
    await notifyDesktop("t", "b");
    fake.state.permissionAnswer = "granted";
    await notifyDesktop("t", "b");
    expect(fake.notifications).toEqual([]);
  });

  it("swallows a failing shell", async () => {
    await expect(notifyDesktop("t", "b")).resolves.toBeUndefined();
  });
});
