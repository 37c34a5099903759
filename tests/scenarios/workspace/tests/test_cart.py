from shop.cart import Cart


def test_total():
    cart = Cart()
    cart.add("apple", 2)
    cart.add("coffee")
    assert cart.total() == 8.0
