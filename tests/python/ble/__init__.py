"""BLE scenarios, each in its own process on its own bus."""
