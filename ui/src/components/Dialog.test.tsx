import type { ReactNode } from "react";
import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { SettingsDialog } from "./SettingsDialog";
import { ManualPeerDialog } from "../panels/discovery/ManualPeerDialog";
import { PairDialog } from "../panels/discovery/PairDialog";
import { LogDetailDialog } from "../panels/inspector/LogDetailDialog";
import { RemoveRecordDialog } from "../panels/receive/RemoveRecordDialog";
import { ImageViewer } from "../panels/chat/ImageViewer";
import { createFakeBridge } from "../test/fakeBridge";
import { config, logEntry, pairSession } from "../test/fixtures";

// Every dialog of the page and the ways it closes; any other way must leave it open.
interface Case {
  dialog: string;
  show: (close: () => void) => ReactNode;
  backdropTestId: string;
  buttons: string[];
  backdrop: boolean;
  escape: boolean;
}

const ignore = () => {};

const cases: Case[] = [
  {
    dialog: "settings",
    show: (close) => <SettingsDialog isOpen onClose={close} config={config()} onUpdateConfig={ignore} onError={ignore} />,
    backdropTestId: "dialog-backdrop",
    buttons: ["关闭", "完成"],
    backdrop: false,
    escape: false,
  },
  {
    dialog: "manual peer",
    show: (close) => (
      <ManualPeerDialog
        form={{ ipText: "", portText: "53317", nameText: "" }}
        busy={false}
        error={null}
        onChange={ignore}
        onSubmit={ignore}
        onClose={close}
      />
    ),
    backdropTestId: "dialog-backdrop",
    buttons: ["关闭", "取消"],
    backdrop: false,
    escape: false,
  },
  {
    dialog: "pair",
    show: (close) => <PairDialog session={pairSession()} onConfirm={ignore} onDismiss={close} />,
    backdropTestId: "dialog-backdrop",
    buttons: ["关闭"],
    backdrop: false,
    escape: false,
  },
  {
    dialog: "log detail",
    show: (close) => <LogDetailDialog entry={logEntry()} onClose={close} />,
    backdropTestId: "dialog-backdrop",
    buttons: ["关闭详情", "关闭"],
    backdrop: false,
    escape: false,
  },
  {
    dialog: "remove record",
    show: (close) => (
      <RemoveRecordDialog
        file={{
          fileId: "f",
          fileName: "a.txt",
          fileSize: 1,
          fileType: "text/plain",
          createdAt: 1,
          fromDeviceId: "cv-a",
          fromDeviceName: "设备甲",
          savedPath: "/home/lin/Downloads/Corvanta/a.txt",
          sha256: "",
          exists: true,
        }}
        onCancel={close}
        onConfirm={ignore}
      />
    ),
    backdropTestId: "dialog-backdrop",
    buttons: ["取消"],
    backdrop: true,
    escape: false,
  },
  {
    dialog: "image viewer",
    show: (close) => (
      <ImageViewer image={{ src: "x.png", fileName: "x.png", localPath: "/x.png" }} onClose={close} onReveal={ignore} />
    ),
    backdropTestId: "image-viewer-backdrop",
    buttons: ["关闭 (Esc)"],
    backdrop: true,
    escape: true,
  },
];

describe.each(cases)("the $dialog dialog", ({ show, backdropTestId, buttons, backdrop, escape }) => {
  function setup() {
    createFakeBridge({ list_trusted_devices: [] }).install();
    const close = vi.fn();
    render(show(close));
    return close;
  }

  it.each(buttons)("closes by %j", async (name) => {
    const close = setup();
    await userEvent.click(screen.getByRole("button", { name }));
    expect(close).toHaveBeenCalledTimes(1);
  });

  it(`${backdrop ? "closes" : "stays open"} on a click on the backdrop`, async () => {
    const close = setup();
    await userEvent.click(screen.getByTestId(backdropTestId));
    expect(close).toHaveBeenCalledTimes(backdrop ? 1 : 0);
  });

  it(`${escape ? "closes" : "stays open"} on Escape`, async () => {
    const close = setup();
    await userEvent.keyboard("{Escape}");
    expect(close).toHaveBeenCalledTimes(escape ? 1 : 0);
  });

  it("stays open when a press inside ends on the backdrop", () => {
    const close = setup();
    const backdrop = screen.getByTestId(backdropTestId);
    const inside = backdrop.querySelector("h2, img")!;
    // What a browser does for a drag out of the card: the click goes to the common ancestor.
    fireEvent.mouseDown(inside);
    fireEvent.mouseUp(backdrop);
    fireEvent.click(backdrop);
    expect(close).not.toHaveBeenCalled();
  });
});
