import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { setTransportForTest } from "@/lib/bridge";
import { forgetCorePlatform } from "@/lib/core-platform";
import type { PairingInfo, StatusRecord } from "@/lib/records";
import { FakeTransport } from "@/test/fake-transport";
import { I18nProvider } from "@/strings";
import { SettingsDialog, type SettingsDialogProps } from "./settings-dialog";

const pairing = (extra: Partial<PairingInfo>): PairingInfo => ({
  code: "123456",
  expiresAt: "2026-12-16T10:20:30Z",
  url: "quilltap://pair?host=10.0.0.2&port=8787&code=123456",
  deviceId: "qt_win_1",
  deviceName: "box",
  host: "10.0.0.2",
  port: 8787,
  ...extra,
});

const status = { host: "box", deviceId: "qt_win_1", platform: "windows", version: "0.1.0" };

function show(extra: Partial<SettingsDialogProps> = {}) {
  window.localStorage.setItem("quilltap.langMode", "en");
  const props: SettingsDialogProps = {
    status: null,
    pairing: null,
    copied: false,
    runtimeState: "idle",
    section: "general",
    onSectionChange: vi.fn(),
    onReveal: vi.fn(),
    onRegenerate: vi.fn(),
    onCopy: vi.fn(),
    onClose: vi.fn(),
    onRunSetup: vi.fn(),
    ...extra,
  };
  render(
    <I18nProvider>
      <SettingsDialog {...props} />
    </I18nProvider>,
  );
  return props;
}

describe("SettingsDialog pairing section", () => {
  it.each([
    // code, url, expiry: everything.
    [pairing({}), { code: true, qr: true, waiting: false, expiry: true, reveal: false }],
    // No url yet: the code without a QR code.
    [pairing({ url: null }), { code: true, qr: false, waiting: true, expiry: true, reveal: false }],
    // No expiry: only that line goes.
    [
      pairing({ expiresAt: null }),
      { code: true, qr: true, waiting: false, expiry: false, reveal: false },
    ],
    // No code: only the reveal button and its hint, even with a url.
    [
      pairing({ code: null }),
      { code: false, qr: false, waiting: false, expiry: false, reveal: true },
    ],
    [null, { code: false, qr: false, waiting: false, expiry: false, reveal: true }],
  ])("%#", (info, shown) => {
    const props = show({ section: "pairing", pairing: info });
    expect(screen.queryByText("123456") !== null).toBe(shown.code);
    expect(screen.queryByTestId("qr-code") !== null).toBe(shown.qr);
    expect(screen.queryByText("Waiting for network…") !== null).toBe(shown.waiting);
    expect(screen.queryByText(/^Expires at /) !== null).toBe(shown.expiry);
    expect(screen.queryByRole("button", { name: "Show pairing code" }) !== null).toBe(shown.reveal);
    expect(screen.queryByText(/manually|type this 6-digit code/) !== null).toBe(shown.code);
    if (shown.reveal) {
      fireEvent.click(screen.getByRole("button", { name: "Show pairing code" }));
      expect(props.onReveal).toHaveBeenCalledTimes(1);
      expect(screen.getByText(/generated on demand/)).toBeTruthy();
    }
    if (shown.qr) {
      expect(screen.getByText(String(info?.url))).toBeTruthy();
      expect(screen.getByText("Scan with QuillTap on iPhone")).toBeTruthy();
    }
  });

  it("shows the expiry as local time with seconds and wires Copy and Refresh", () => {
    const props = show({ section: "pairing", pairing: pairing({}), copied: true });
    const time = new Date("2026-12-16T10:20:30Z").toLocaleTimeString("en-US");
    expect(time).toMatch(/:30/);
    expect(screen.getByText(`Expires at ${time}`)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Copied" }));
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(props.onCopy).toHaveBeenCalledTimes(1);
    expect(props.onRegenerate).toHaveBeenCalledTimes(1);
  });
});

describe("SettingsDialog machine section", () => {
  it.each([
    [null, "idle", "/", ["—", "—", "—", "Idle"]],
    [status, "online", "/", ["box", "qt_win_1", "Linux · v0.1.0", "Online"]],
    [status, "online", "\\", ["box", "qt_win_1", "windows · v0.1.0", "Online"]],
    [
      { ...status, host: "", version: "" },
      "offline",
      "/",
      ["—", "qt_win_1", "Linux · v—", "Offline"],
    ],
  ])("%#", async (record, runtimeState, separator, values) => {
    forgetCorePlatform();
    setTransportForTest(
      new FakeTransport().answer("browse_roots", {
        platform: "windows",
        pathSeparator: separator,
        homeDir: "",
        drives: [],
      }),
    );
    show({ section: "machine", status: record as StatusRecord | null, runtimeState });
    await act(async () => {});
    const shown = [...document.querySelectorAll("dd")].map((dd) => dd.textContent);
    expect(shown).toEqual(values);
  });
});

describe("SettingsDialog frame", () => {
  it("builds only the current section and hands the panels their slots", () => {
    show({
      section: "environment",
      environmentPanel: <p>env panel</p>,
      modelsPanel: <p>models panel</p>,
    });
    expect(screen.getByText("env panel")).toBeTruthy();
    expect(screen.queryByText("models panel")).toBeNull();
    expect(screen.getByRole("dialog", { name: "Environment" })).toBeTruthy();
  });

  it("closes on Escape from a text field, on the backdrop and on the cross", () => {
    const props = show({ section: "models", modelsPanel: <input aria-label="inner" /> });
    fireEvent.keyDown(screen.getByLabelText("inner"), { key: "Escape" });
    fireEvent.keyDown(window, { key: "Enter" });
    fireEvent.click(screen.getByTestId("settings-backdrop"));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(props.onClose).toHaveBeenCalledTimes(3);
  });

  it("selects sections from the navigation and runs the setup again", () => {
    const props = show();
    fireEvent.click(screen.getByRole("button", { name: "Pairing" }));
    expect(props.onSectionChange).toHaveBeenCalledWith("pairing");
    fireEvent.click(screen.getByRole("button", { name: "Run Setup Again" }));
    expect(props.onRunSetup).toHaveBeenCalledTimes(1);
  });
});
