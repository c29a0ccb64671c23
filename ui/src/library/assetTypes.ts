// Written from the library item's record description (src/store/asset.hpp) by tests/app/interface_contract_test.cpp; do not edit.
// BROLVEK_WRITE_INTERFACE_TYPES=1 ctest --test-dir build -R InterfaceContract writes it again.

export type AssetKind = "image" | "song" | "footage" | "sfx";

export interface Asset {
  id: string;
  kind: AssetKind;
  name: string;
  description: string;
  tags: string[];
  path: string;
  is_builtin: boolean;
  source_url: string | null;
  duration_ms: number | null;
  muted: boolean;
  created_at: string;
  updated_at: string;
}
