import { cva, type VariantProps } from "class-variance-authority";
import type { HTMLAttributes } from "react";
import { joinClasses } from "@/lib/join-classes";

const badgeLook = cva(
  "inline-flex items-center gap-1 rounded-md px-2 py-0.5 text-xs font-semibold cursor-default " +
    "transition-colors duration-150",
  {
    variants: {
      variant: {
        default: "bg-primary text-primary-foreground shadow-sm",
        secondary: "bg-secondary text-secondary-foreground",
        destructive: "border border-destructive/20 bg-destructive/12 text-destructive",
        outline: "border border-border text-foreground",
        success: "border border-success/20 bg-success/12 text-success",
        warning: "border border-warning/20 bg-warning/12 text-warning",
      },
    },
  },
);

type BadgeLook = VariantProps<typeof badgeLook>;

export interface BadgeProps extends HTMLAttributes<HTMLSpanElement> {
  variant?: NonNullable<BadgeLook["variant"]> | (string & {});
}

export function Badge({ variant = "default", className, ...rest }: BadgeProps) {
  return (
    <span
      className={joinClasses(badgeLook({ variant: variant as BadgeLook["variant"] }), className)}
      {...rest}
    />
  );
}
