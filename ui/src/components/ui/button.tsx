import { cva, type VariantProps } from "class-variance-authority";
import { forwardRef, type ButtonHTMLAttributes } from "react";
import { joinClasses } from "@/lib/join-classes";

// On a fill of about the ring's own colour a 1 px ring would not show: 2 px, set off by a 1 px
// gap of the page's background.
export const ON_FILL_RING =
  "focus-visible:ring-2 focus-visible:ring-offset-1 focus-visible:ring-offset-background";

const buttonLook = cva(
  "inline-flex items-center justify-center gap-1.5 whitespace-nowrap rounded-md text-sm font-medium " +
    "cursor-default select-none transition-colors duration-150 ease-[cubic-bezier(0.4,0,0.2,1)] " +
    "focus-visible:outline-none focus-visible:ring-1 focus-visible:ring-ring " +
    "disabled:pointer-events-none disabled:opacity-50 " +
    "[&_svg]:size-4 [&_svg]:shrink-0 [&_svg]:pointer-events-none",
  {
    variants: {
      variant: {
        default: `bg-primary text-primary-foreground shadow-sm hover:bg-primary/90 ${ON_FILL_RING}`,
        destructive: `bg-destructive text-destructive-foreground shadow-sm hover:bg-destructive/90 ${ON_FILL_RING}`,
        outline:
          "border border-border bg-card shadow-sm hover:bg-accent hover:text-accent-foreground",
        secondary: "bg-secondary text-secondary-foreground shadow-sm hover:bg-accent",
        ghost: "hover:bg-accent hover:text-accent-foreground",
        link: "text-primary underline-offset-4 hover:underline",
        warning: "border border-warning/20 bg-warning/12 text-warning hover:bg-warning/20",
      },
      size: {
        default: "h-8 px-3 py-1.5",
        sm: "h-7 px-2.5 text-xs",
        lg: "h-9 px-5",
        icon: "h-8 w-8",
      },
    },
  },
);

type ButtonLook = VariantProps<typeof buttonLook>;

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: NonNullable<ButtonLook["variant"]> | (string & {});
  size?: NonNullable<ButtonLook["size"]> | (string & {});
}

// One native button; type "button" unless given, so it never submits a form by itself.
export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "default", size = "default", type = "button", className, ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      className={joinClasses(
        buttonLook({ variant: variant as ButtonLook["variant"], size: size as ButtonLook["size"] }),
        className,
      )}
      {...rest}
    />
  );
});
