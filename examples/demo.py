"""Demo: shows the module's constants and public names.

Run with `make demo`.
"""
import _tarnwick as tw


def main() -> None:
    print("_tarnwick:", tw.__doc__)
    for name in ("SESSION_NSE", "SESSION_MCX", "SESSION_CDS", "SESSION_CONTINUOUS", "IST_OFFSET_NS"):
        print(f"  {name:<20} = {getattr(tw, name)!r}")
    print(f"{len(tw.__all__)} public names:")
    for name in tw.__all__:
        print("  ", name)


if __name__ == "__main__":
    main()
