import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { setTransportForTest } from "@/lib/bridge";
import { I18nProvider } from "@/strings";
import { FakeTransport } from "@/test/fake-transport";
import { TitleStrip } from "./title-strip";

describe("TitleStrip", () => {
  it("shows the window buttons in a window and none in the browser", () => {
    for (const hasWindow of [true, false]) {
      setTransportForTest(new FakeTransport(), hasWindow);
      const { container, unmount } = render(
        <I18nProvider>
          <TitleStrip />
        </I18nProvider>,
      );
      expect(screen.queryAllByRole("button"), String(hasWindow)).toHaveLength(hasWindow ? 3 : 0);
      expect(container.querySelector("[data-qt-drag-region]") !== null).toBe(hasWindow);
      unmount();
    }
  });
});
