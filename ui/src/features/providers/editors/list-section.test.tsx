import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { I18nProvider } from "@/strings";
import { ListEditorSection } from "./list-section";
import { type ListEditorConfig, useListEditor } from "./use-list-editor";

interface Entry {
  id: string;
  baseURL: string;
  apiKey: string;
}
interface View {
  providers: Entry[];
}

const CONFIG: ListEditorConfig<View, Entry> = {
  read: () => Promise.resolve({ providers: [{ id: "one", baseURL: "", apiKey: "" }] }),
  blank: () => ({ id: "", baseURL: "", apiKey: "" }),
  draftOf: (entry) => entry,
  save: () => Promise.reject(new Error("refused")),
  remove: () => Promise.reject(new Error("busy file")),
  clears: "fetchError",
};

// A form that shows the error it is handed in its own group, and a list with its add button.
function Harness({ errorIn }: { errorIn: "section" | "form" }) {
  const editor = useListEditor(CONFIG);
  return (
    <>
      <button onClick={() => void editor.read()}>read</button>
      <ListEditorSection
        editor={editor}
        catalog={[]}
        errorIn={errorIn}
        form={(props) => (
          <div role="group" aria-label="form">
            {props.error !== null && <span>{`in form: ${props.error}`}</span>}
            <button onClick={props.onSave}>save</button>
          </div>
        )}
        list={(props) => (
          <div role="group" aria-label="list">
            <button onClick={props.onAdd}>add</button>
            <button onClick={() => props.onDelete("one")}>delete</button>
          </div>
        )}
      />
    </>
  );
}

async function click(name: string) {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name }));
    await Promise.resolve();
  });
}

describe("ListEditorSection", () => {
  it.each([
    { errorIn: "section", inForm: false, belowForm: true },
    { errorIn: "form", inForm: true, belowForm: false },
  ] as const)(
    "with the error in the $errorIn, a refused save shows it there",
    async ({ errorIn, inForm, belowForm }) => {
      render(
        <I18nProvider>
          <Harness errorIn={errorIn} />
        </I18nProvider>,
      );
      await click("read");
      await click("add");
      await click("save");
      const form = screen.getByRole("group", { name: "form" });
      expect(within(form).queryByText("in form: Error: refused") !== null).toBe(inForm);
      expect(screen.queryByRole("alert")?.textContent === "Error: refused").toBe(belowForm);
    },
  );

  it.each(["section", "form"] as const)(
    "with the error in the %s, a refused delete shows it under the list",
    async (errorIn) => {
      render(
        <I18nProvider>
          <Harness errorIn={errorIn} />
        </I18nProvider>,
      );
      await click("read");
      await click("delete");
      await click("delete");
      expect(screen.getByRole("alert").textContent).toBe("Error: busy file");
      expect(screen.getAllByRole("alert")).toHaveLength(1);
    },
  );
});
