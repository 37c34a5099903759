from shop.pricing import price_of


class Cart:
    def __init__(self) -> None:
        self.items: dict[str, int] = {}

    def add(self, sku: str, quantity: int = 1) -> None:
        self.items[sku] = self.items.get(sku, 0) + quantity

    def total(self) -> float:
        return sum(price_of(sku) * quantity for sku, quantity in self.items.items())
