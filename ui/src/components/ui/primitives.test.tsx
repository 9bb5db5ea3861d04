import { fireEvent, render, screen } from "@testing-library/react";
import { createRef } from "react";
import { describe, expect, it, vi } from "vitest";
import { joinClasses } from "@/lib/join-classes";
import { Badge } from "./badge";
import { Button } from "./button";

describe("joinClasses", () => {
  it.each([
    [["a", ["b", ["c"]], { d: true, e: false }, null, false, "", undefined], "a b c d"],
    [["h-8 px-3", "h-6"], "px-3 h-6"],
    [["bg-primary hover:bg-primary/90", "bg-card"], "hover:bg-primary/90 bg-card"],
    [["text-sm text-primary", "text-[10px]"], "text-primary text-[10px]"],
  ] as const)("%j gives %s", (parts, text) => {
    expect(joinClasses(...(parts as unknown as string[]))).toBe(text);
  });
});

describe("Button", () => {
  it("is a default button that never submits its form and hands over its element", () => {
    const submit = vi.fn((e: Event) => e.preventDefault());
    const ref = createRef<HTMLButtonElement>();
    render(
      <form onSubmit={(e) => submit(e.nativeEvent)}>
        <Button ref={ref}>go</Button>
      </form>,
    );
    const button = screen.getByRole("button", { name: "go" });
    expect(button.getAttribute("type")).toBe("button");
    expect(button.className).toContain("bg-primary");
    expect(button.className).toContain("h-8");
    expect(ref.current).toBe(button);
    fireEvent.click(button);
    expect(submit).not.toHaveBeenCalled();
  });

  it("lets the caller's size classes win and keeps the variant's look", () => {
    render(
      <Button variant="outline" size="sm" className="h-6 px-2 text-[10px]">
        x
      </Button>,
    );
    const classes = screen.getByRole("button").className.split(" ");
    expect(classes).toEqual(
      expect.arrayContaining(["h-6", "px-2", "text-[10px]", "border", "bg-card"]),
    );
    expect(classes).not.toContain("h-7");
    expect(classes).not.toContain("px-2.5");
  });

  it("forces icons to 16 px and dims when disabled", () => {
    render(<Button disabled>x</Button>);
    const classes = screen.getByRole("button").className;
    expect(classes).toContain("[&_svg]:size-4");
    expect(classes).toContain("disabled:opacity-50");
    expect(classes).toContain("disabled:pointer-events-none");
  });
});

describe("Badge", () => {
  it.each([
    ["success", "text-success"],
    ["warning", "bg-warning/12"],
    ["secondary", "bg-secondary"],
  ])("variant %s has its look", (variant, cls) => {
    render(<Badge variant={variant}>b</Badge>);
    expect(screen.getByText("b").className).toContain(cls);
  });

  it("an unknown variant shows only the common look", () => {
    render(<Badge variant="nope">b</Badge>);
    const classes = screen.getByText("b").className;
    expect(classes).toContain("rounded-md");
    expect(classes).not.toMatch(/\bbg-|\bborder\b|text-(primary|success|warning|foreground)/);
  });
});
