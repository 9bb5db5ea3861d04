import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { type ListEditorConfig, useListEditor } from "./use-list-editor";

interface Entry {
  id: string;
  baseURL: string;
  apiKey: string;
}
interface View {
  providers: Entry[];
}

const listed: Entry = { id: "one", baseURL: "https://one.example/v1", apiKey: "" };

// A file whose save and activation are refused and whose delete answers the view.
function config(clears: "error" | "fetchError"): ListEditorConfig<View, Entry> {
  return {
    read: () => Promise.resolve({ providers: [listed] }),
    blank: () => ({ id: "", baseURL: "", apiKey: "" }),
    draftOf: (entry) => ({ ...entry }),
    save: () => Promise.reject(new Error("refused")),
    remove: () => Promise.resolve({ providers: [] }),
    activate: () => Promise.reject(new Error("no default")),
    clears,
  };
}

// The editor after a read, with a refused save leaving the command's error and an unsupported
// fetch leaving the fetch's error on an open form.
async function withBothErrors(clears: "error" | "fetchError") {
  const hook = renderHook(({ c }) => useListEditor(c), { initialProps: { c: config(clears) } });
  await act(() => hook.result.current.read());
  act(() => hook.result.current.add());
  const draft = hook.result.current.state.draft;
  expect(draft).not.toBeNull();
  await act(() => hook.result.current.save(draft ?? listed));
  expect(hook.result.current.state.error).toBe("Error: refused");
  expect(hook.result.current.state.draft).not.toBeNull();
  return hook;
}

describe("useListEditor", () => {
  const cases = [
    { clears: "error", step: "cancel", error: null, draftAfter: false },
    { clears: "error", step: "add", error: null, draftAfter: true },
    { clears: "error", step: "edit", error: null, draftAfter: true },
    { clears: "fetchError", step: "cancel", error: "Error: refused", draftAfter: false },
    { clears: "fetchError", step: "add", error: "Error: refused", draftAfter: true },
    { clears: "fetchError", step: "edit", error: "Error: refused", draftAfter: true },
  ] as const;
  it.each(cases)(
    "clearing $clears, $step leaves the command's error at $error",
    async ({ clears, step, error, draftAfter }) => {
      const hook = await withBothErrors(clears);
      act(() => {
        const editor = hook.result.current;
        if (step === "cancel") editor.cancel();
        else if (step === "add") editor.add();
        else editor.edit(listed);
      });
      const { state } = hook.result.current;
      expect(state.error).toBe(error);
      expect(state.draft !== null).toBe(draftAfter);
      if (step === "edit") {
        expect(state).toMatchObject({ editing: true, draft: listed, form: { keyTouched: true } });
      }
    },
  );

  it("opening a form after a fetch error clears the fetch's error when so configured", async () => {
    for (const [clears, kept] of [
      ["fetchError", false],
      ["error", true],
    ] as const) {
      const hook = renderHook(() =>
        useListEditor({ ...config(clears), fetched: (draft: Entry) => draft }),
      );
      act(() => hook.result.current.add());
      // A blank draft has no address a catalogue entry serves: the fetch is refused at once.
      await act(() => hook.result.current.fetchModels?.([]) ?? Promise.reject(new Error("none")));
      expect(hook.result.current.state.fetchError).toEqual({ key: "oc.fetchUnsupported" });
      act(() => hook.result.current.add());
      expect(hook.result.current.state.fetchError !== null).toBe(kept);
    }
  });

  it("offers activation and the fetch only where the file has them", () => {
    const hook = renderHook(() => useListEditor({ ...config("error"), activate: undefined }));
    expect(hook.result.current.activate).toBeUndefined();
    expect(hook.result.current.fetchModels).toBeUndefined();
  });

  it("a refused activation ends its mark and keeps the view; delete asks twice", async () => {
    const hook = renderHook(() => useListEditor(config("error")));
    await act(() => hook.result.current.read());
    await act(() => hook.result.current.activate?.("one") ?? Promise.reject(new Error("none")));
    expect(hook.result.current.state).toMatchObject({
      activating: null,
      error: "Error: no default",
      view: { providers: [listed] },
    });
    await act(() => hook.result.current.remove("one", false));
    expect(hook.result.current.state.confirm).toBe("one");
    expect(hook.result.current.state.view).toEqual({ providers: [listed] });
    await act(() => hook.result.current.remove("one", true));
    expect(hook.result.current.state).toMatchObject({ confirm: null, busy: false, error: null });
    expect(hook.result.current.state.view).toEqual({ providers: [] });
  });

  it("keeps the identity of its actions across renders", async () => {
    const hook = renderHook(({ c }) => useListEditor(c), { initialProps: { c: config("error") } });
    const first = hook.result.current.add;
    await act(() => hook.result.current.read());
    expect(hook.result.current.add).toBe(first);
  });
});
