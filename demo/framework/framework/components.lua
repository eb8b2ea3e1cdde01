-- Demo script framework module "components": records that it was loaded, in order.
table.insert(framework_loaded, "components")
return { name = "components" }
