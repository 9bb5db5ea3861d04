import type { ReactNode } from "react";
import { joinClasses } from "@/lib/join-classes";

// The title style of the settings cards: 10 px semibold upper-case muted letters.
export const CARD_TITLE_CLASS =
  "text-[10px] font-semibold tracking-[0.6px] text-muted-foreground uppercase";

// One card of the settings dialog's sections: rounded border, card background, 12 px padding.
export function SectionCard({
  title,
  children,
  className,
}: {
  title?: string;
  children: ReactNode;
  className?: string;
}) {
  return (
    <section className={joinClasses("rounded-lg border border-border bg-card p-3", className)}>
      {title !== undefined && <h3 className={joinClasses(CARD_TITLE_CLASS, "mb-2")}>{title}</h3>}
      {children}
    </section>
  );
}
